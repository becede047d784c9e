#pragma once

#include <cstddef>

namespace zel::valdrimo::daemons {

// An alternate signal stack for the calling thread while the object lives, so that a handler
// installed with SA_ONSTACK (a program's last act on a fatal signal) still runs after the thread
// overflowed its own stack, where no room is left for it. Whether and when a program installs
// such a handler is its own affair: a thread that the library starts takes one at its start, so
// that it is covered also when the handler comes later. A thread that has one already keeps it,
// and the object then does nothing.
//
// Made on the thread it serves and destroyed on it, outside any handler. Allocates nothing from
// the heap: the stack is mapped on its own, with an unmapped page below it, so that a handler
// that overflows it faults rather than writes over other memory.
class ThreadSignalStack {
public:
    ThreadSignalStack() noexcept;
    ~ThreadSignalStack() noexcept;
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

    // Whether the thread has an alternate signal stack now (this one or its own from before).
    bool held() const noexcept { return m_held; }

    // Room for a handler that writes and raises, and for what the C library does meanwhile.
    static constexpr std::size_t kSize = 64 * 1024;

private:
    void* m_area = nullptr; // what this object mapped, guard page included; null if nothing
    std::size_t m_mapped = 0;
    bool m_held = false;
};

} // namespace zel::valdrimo::daemons
