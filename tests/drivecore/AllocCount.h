#pragma once
// Which heap allocations of one thread are counted and which are made to fail: the rule shared by
// the watch linked into a test (AllocWatch) and the library preloaded into drivecore (AllocShim).
// Nothing here allocates; Words may live in memory shared between processes.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <sys/prctl.h>

namespace allocwatch {

struct Words {
    constexpr Words() = default;
    // Watches the thread of that name (up to 15 characters count).
    constexpr explicit Words(const char* name) {
        for (std::size_t i = 0; i + 1 < sizeof thread && name[i] != 0; ++i)
            thread[i] = name[i];
    }

    char thread[16] = {};             // the watched thread's name
    std::atomic<int> counting{0};     // 1: count the thread's allocations
    std::atomic<int> every{0};        // n > 0: every nth allocation of the thread fails
    std::atomic<long> allocations{0}; // counted
    std::atomic<long> bytes{0};       // counted
    std::atomic<long> tried{0};       // seen while failing
    std::atomic<long> refused{0};     // made to fail
};
static_assert(std::atomic<long>::is_always_lock_free, "words shared between processes");

// Whether the calling thread is the watched one. The kernel's copy of the name: reading it
// allocates nothing.
inline bool onWatchedThread(const Words& w) {
    char name[16] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    return std::strncmp(name, w.thread, sizeof name) == 0;
}

// An allocation of size bytes is about to be made: false when it is to fail.
inline bool allow(Words& w, std::size_t size) {
    if (w.counting.load(std::memory_order_relaxed) == 0 &&
        w.every.load(std::memory_order_relaxed) == 0)
        return true;
    if (!onWatchedThread(w))
        return true;
    if (w.counting.load(std::memory_order_relaxed) != 0) {
        w.allocations.fetch_add(1, std::memory_order_relaxed);
        w.bytes.fetch_add(long(size), std::memory_order_relaxed);
    }
    const int n = w.every.load(std::memory_order_relaxed);
    if (n > 0 && w.tried.fetch_add(1, std::memory_order_relaxed) % n == n - 1) {
        w.refused.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

} // namespace allocwatch
