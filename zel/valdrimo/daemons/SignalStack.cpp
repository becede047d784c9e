/*
 * Gives the calling thread an alternate signal stack unless it already has one. It maps one guard
 * page plus kSize bytes, makes the guard inaccessible and registers the rest with sigaltstack. The
 * destructor undoes only what this object mapped.
 */
#include "zel/valdrimo/daemons/SignalStack.h"

#include <csignal>
#include <sys/mman.h>
#include <unistd.h>

namespace zel::valdrimo::daemons {

ThreadSignalStack::ThreadSignalStack() noexcept {
    stack_t current = {};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
        m_held = true;
        return;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    // Falls back to 4096 bytes when the page size cannot be read.
    const std::size_t guard = page > 0 ? std::size_t(page) : 4096;
    void* area = ::mmap(nullptr, kSize + guard, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (area == MAP_FAILED)
        return;
    stack_t stack = {};
    stack.ss_sp = static_cast<char*>(area) + guard;
    stack.ss_size = kSize;
    if (::mprotect(area, guard, PROT_NONE) != 0 || ::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(area, kSize + guard);
        return;
    }
    m_area = area;
    m_mapped = kSize + guard;
    m_held = true;
}

ThreadSignalStack::~ThreadSignalStack() noexcept {
    if (!m_area)
        return;
    // The thread goes on without one; the memory is no longer the kernel's to switch to.
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    // The memory is unmapped only after the kernel has released the stack; if disabling fails, the
    // mapping stays.
    if (::sigaltstack(&off, nullptr) == 0)
        ::munmap(m_area, m_mapped);
}

} // namespace zel::valdrimo::daemons
