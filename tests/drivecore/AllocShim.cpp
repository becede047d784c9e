// Preloaded into drivecore (LD_PRELOAD): malloc, calloc and realloc (so also operator new) of the
// thread named in the shared words are counted and made to fail as the test asks. The words are
// the file named by ALLOCSHIM_WORDS, mapped at load; the test writes its requests there and reads
// the counts. Until it is mapped, or without it, every allocation goes through untouched.
#include "AllocCount.h"

#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace {
allocwatch::Words* words = nullptr;

__attribute__((constructor)) void mapWords() {
    const char* path = ::getenv("ALLOCSHIM_WORDS");
    if (!path)
        return;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    void* p = ::mmap(nullptr, sizeof(allocwatch::Words), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p != MAP_FAILED)
        words = static_cast<allocwatch::Words*>(p);
}

bool allow(std::size_t size) {
    return !words || allocwatch::allow(*words, size);
}
} // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator, behind its own malloc. Its operator new does not call malloc, so the
// shim's takes its place: every block of the program is then the sanitizer's malloc block, freed
// by its free.
extern "C" void* __interceptor_malloc(std::size_t size);
extern "C" void* __interceptor_calloc(std::size_t n, std::size_t size);
extern "C" void* __interceptor_realloc(void* p, std::size_t size);
#define NEXT(name) __interceptor_##name

namespace {
void* newBlock(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
} // namespace

void* operator new(std::size_t size) {
    return newBlock(size);
}
void* operator new[](std::size_t size) {
    return newBlock(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
#else
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t n, std::size_t size);
extern "C" void* __libc_realloc(void* p, std::size_t size);
#define NEXT(name) __libc_##name
#endif

extern "C" void* malloc(std::size_t size) {
    return allow(size) ? NEXT(malloc)(size) : nullptr;
}

extern "C" void* calloc(std::size_t n, std::size_t size) {
    return allow(n * size) ? NEXT(calloc)(n, size) : nullptr;
}

extern "C" void* realloc(void* p, std::size_t size) {
    return allow(size) ? NEXT(realloc)(p, size) : nullptr;
}
