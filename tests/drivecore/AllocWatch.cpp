#include "AllocWatch.h"

#include "ControlLoop.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <sys/prctl.h>

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
std::atomic<long> bytes{0};
std::atomic<int> every{0};
std::atomic<long> tried{0};
std::atomic<long> refused{0};

bool onControlThread() {
    // The kernel's copy of the name: reading it allocates nothing.
    char name[16] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    return std::strcmp(name, kControlThreadName) == 0;
}

// An allocation of size bytes is about to be made: false when it is to fail.
bool allow(std::size_t size) {
    if (!counting.load(std::memory_order_relaxed) && every.load(std::memory_order_relaxed) == 0)
        return true;
    if (!onControlThread())
        return true;
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(long(size), std::memory_order_relaxed);
    }
    const int n = every.load(std::memory_order_relaxed);
    if (n > 0 && tried.fetch_add(1, std::memory_order_relaxed) % n == n - 1) {
        refused.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}
} // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocation hooks (its allocator header is not shipped with every
// compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*,
                                                                          std::size_t),
                                                         void (*onFree)(const volatile void*));

namespace {
void onMalloc(const volatile void*, std::size_t size) {
    allow(size);
}
void onFree(const volatile void*) {}
const int installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
} // namespace

bool allocwatch::failing() {
    return false;
}
#else
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t n, std::size_t size);
extern "C" void* __libc_realloc(void* p, std::size_t size);

extern "C" void* malloc(std::size_t size) {
    return allow(size) ? __libc_malloc(size) : nullptr;
}

extern "C" void* calloc(std::size_t n, std::size_t size) {
    return allow(n * size) ? __libc_calloc(n, size) : nullptr;
}

extern "C" void* realloc(void* p, std::size_t size) {
    return allow(size) ? __libc_realloc(p, size) : nullptr;
}

bool allocwatch::failing() {
    return true;
}
#endif

void allocwatch::start() {
    allocations = 0;
    bytes = 0;
    counting = true;
}

allocwatch::Count allocwatch::stop() {
    counting = false;
    return {allocations.load(), bytes.load()};
}

void allocwatch::failEvery(int n) {
    tried = 0;
    every = n;
}

long allocwatch::failed() {
    return refused.load();
}
