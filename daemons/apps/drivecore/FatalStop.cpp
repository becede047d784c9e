#include "FatalStop.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace fatalstop {

namespace {
// Written before the handler is installed and never again: the handler only reads them.
int g_fd = -1;
char g_frame[kMaxFrame];
std::size_t g_size = 0;
// Two threads that fault at once write the frame once.
std::atomic<bool> g_written{false};

void onFatalSignal(int sig) {
    const int savedErrno = errno;
    if (!g_written.exchange(true)) {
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
    action.sa_flags = SA_RESETHAND;
    for (int sig : kSignals)
        ::sigaction(sig, &action, nullptr);
    return true;
}

void allowFatalSignals(sigset_t* mask) {
    for (int sig : kSignals)
        ::sigdelset(mask, sig);
}

} // namespace fatalstop
