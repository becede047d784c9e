#include "FatalStop.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace fatalstop {

namespace {
// Written before the handler is installed and never again: the handler only reads them.
int g_fd = -1;
char g_frame[kMaxFrame];
std::size_t g_size = 0;
// Two threads that fault at once write the frame once.
std::atomic<bool> g_written{false};
// The handler has begun: no frame write begins any more.
std::atomic<bool> g_ending{false};
// Frame writes in flight, of every thread and of this one.
std::atomic<int> g_writes{0};
thread_local int t_writes = 0;

long elapsedNs(const timespec& since) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1'000'000'000L + (now.tv_nsec - since.tv_nsec);
}

// Waits, within the bound, until no other thread is inside a frame write.
void waitForWritesInFlight() {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const timespec pause{0, 100'000};
    while (g_writes.load() > t_writes && elapsedNs(start) < kWriteWaitNs)
        ::nanosleep(&pause, nullptr);
}

void onFatalSignal(int sig) {
    const int savedErrno = errno;
    if (!g_written.exchange(true)) {
        // Sequentially consistent with FrameWrite: either a writer sees the end and does not
        // write, or this sees it in flight and waits for it.
        g_ending.store(true);
        waitForWritesInFlight();
        [[maybe_unused]] const ssize_t n = ::write(g_fd, g_frame, g_size);
    }
    errno = savedErrno;
    // SA_RESETHAND has restored the default action on entry. A fault comes again as the faulting
    // instruction runs again; a signal that was sent (kill, abort()) is sent again, to come when
    // the handler returns.
    ::raise(sig);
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
    struct sigaction action = {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (int sig : kSignals)
        ::sigaction(sig, &action, nullptr);
    prepareThread();
    return true;
}

bool prepareThread() {
    // Room for the handler and for raise(); a page below it stays unmapped, so that the handler
    // cannot overflow into other memory unnoticed either.
    constexpr std::size_t kSize = 64 * 1024;
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t guard = page > 0 ? std::size_t(page) : 4096;
    void* area = ::mmap(nullptr, kSize + guard, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (area == MAP_FAILED)
        return false;
    if (::mprotect(area, guard, PROT_NONE) != 0) {
        ::munmap(area, kSize + guard);
        return false;
    }
    stack_t stack = {};
    stack.ss_sp = static_cast<char*>(area) + guard;
    stack.ss_size = kSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(area, kSize + guard);
        return false;
    }
    return true;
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
