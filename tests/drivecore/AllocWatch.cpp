/*
 * Counts the heap allocations of the thread named kControlThreadName, and can make them fail,
 * through one Words record in this process. Without a sanitizer, the program's own malloc, calloc
 * and realloc ask allocwatch::allow before calling the C library. With a sanitizer, an allocation
 * hook only counts, which failing() reports.
 */
#include "AllocWatch.h"

#include "AllocCount.h"
#include "ControlLoop.h"

#include <cstddef>

namespace {
allocwatch::Words watched(kControlThreadName);

bool allow(std::size_t size) {
    return allocwatch::allow(watched, size);
}
} // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocation hooks (its allocator header is not shipped with every
// compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*,
                                                                          std::size_t),
                                                         void (*onFree)(const volatile void*));

namespace {
// Runs for each allocation the sanitizer makes. The answer of allow is dropped, so counting works
// here but nothing is refused.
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

// Counts are zeroed before counting is switched on, so nothing from an earlier window carries
// over.
void allocwatch::start() {
    watched.allocations = 0;
    watched.bytes = 0;
    watched.counting = 1;
}

allocwatch::Count allocwatch::stop() {
    watched.counting = 0;
    return {watched.allocations.load(), watched.bytes.load()};
}

// tried is zeroed before every is set, so with n = 3 the third, sixth and each later third
// allocation of the thread after this call fails. refused is never zeroed, so failed() totals
// across calls.
void allocwatch::failEvery(int n) {
    watched.tried = 0;
    watched.every = n;
}

long allocwatch::failed() {
    return watched.refused.load();
}
