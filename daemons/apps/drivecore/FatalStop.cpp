#include "FatalStop.h"

#include "zel/valdrimo/daemons/SignalStack.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace fatalstop {

namespace {
// Written before the handler is installed and never again: the handler only reads them.
int g_fd = -1;
char g_frame[kMaxFrame];
std::size_t g_size = 0;
// The first handler has taken the frame's write on itself: faults that come with it write it
// once.
std::atomic<bool> g_started{false};
// The frame's write is over (written, or refused by the descriptor): the process may end.
std::atomic<bool> g_finished{false};
// The handler has begun: no frame write begins any more.
std::atomic<bool> g_ending{false};
// Frame writes in flight on threads that may still finish them, and this thread's part of them.
std::atomic<int> g_writes{0};
thread_local int t_writes = 0;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "used in a signal handler");

long elapsedNs(const timespec& since) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1'000'000'000L + (now.tv_nsec - since.tv_nsec);
}

// Waits, within the bound, until done() holds.
template <typename Done> void waitUntil(Done done, long boundNs) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const timespec pause{0, 100'000};
    while (!done() && elapsedNs(start) < boundNs)
        ::nanosleep(&pause, nullptr);
}

// The signal's default action, as it would have come: a fault comes again as the faulting
// instruction runs again; a signal that was sent (kill, abort()) is sent again, and comes as the
// handler returns (it is blocked until then).
void endAsDefault(int sig) {
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    ::raise(sig);
}

void onFatalSignal(int sig) {
    const int savedErrno = errno;
    // This thread leaves the handler only to end: a frame write it was in never goes on, and
    // nobody waits for it.
    g_writes.fetch_sub(t_writes);
    t_writes = 0;
    if (!g_started.exchange(true)) {
        // Sequentially consistent with FrameWrite: either a writer sees the end and does not
        // write, or this sees it in flight and waits for it.
        g_ending.store(true);
        waitUntil([] { return g_writes.load() <= 0; }, kWriteWaitNs);
        [[maybe_unused]] const ssize_t n = ::write(g_fd, g_frame, g_size);
        g_finished.store(true);
    } else {
        // Another thread's handler writes the frame (this one's own cannot be interrupted by
        // one of its kind, which is blocked while it runs): the process ends after it.
        waitUntil([] { return g_finished.load(); }, kEndWaitNs);
    }
    errno = savedErrno;
    endAsDefault(sig);
}
} // namespace

bool arm(int fd, const char* frame, std::size_t size) {
    if (g_fd >= 0 || size == 0 || size > kMaxFrame)
        return false;
    // The duplicate shares the port's open file and so its non-blocking mode: a board that stopped
    // reading cannot hold the end up.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return false;
    std::memcpy(g_frame, frame, size);
    g_size = size;
    g_fd = own;
    // No SA_RESETHAND: a second fault, of any kind and on any thread, meets the handler too, and
    // waits for the frame rather than end the process before it. The fatal signals are blocked
    // while the handler runs, so that one sent to its thread comes only once it ends.
    struct sigaction action = {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals)
        sigaddset(&action.sa_mask, sig);
    action.sa_flags = SA_ONSTACK;
    for (int sig : kSignals)
        ::sigaction(sig, &action, nullptr);
    prepareThread();
    return true;
}

bool prepareThread() {
    // The thread's own until it ends.
    thread_local const zel::valdrimo::daemons::ThreadSignalStack stack;
    return stack.held();
}

FrameWrite::FrameWrite() noexcept {
    ++t_writes;
    g_writes.fetch_add(1);
}

FrameWrite::~FrameWrite() noexcept {
    g_writes.fetch_sub(1);
    --t_writes;
}

bool FrameWrite::allowed() const noexcept {
    return !g_ending.load();
}

void allowFatalSignals(sigset_t* mask) {
    for (int sig : kSignals)
        ::sigdelset(mask, sig);
}

} // namespace fatalstop
