/*
 * Runs the simulator program's command loop on stdin: the constructor blocks the end signals so
 * they stay pending instead of killing the process, and serve() reads them from a signalfd
 * alongside stdin. Input is split into lines, and each line is answered on stdout through say(),
 * so it cannot mix with a log sent there too.
 */
#include "sim/device/Program.h"

#include <cerrno>
#include <iostream>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

namespace sim {

Program::Program(const char* name) : m_name(name) {
    sigemptyset(&m_signals);
    sigaddset(&m_signals, SIGINT);
    sigaddset(&m_signals, SIGTERM);
    sigaddset(&m_signals, SIGHUP);
    // Threads inherit the mask when created, which is why only threads started later have these
    // signals blocked as well.
    pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    // A reader that goes away (a FIFO's, a socket's) is the device's business, not an end.
    ::signal(SIGPIPE, SIG_IGN);
}

bool Program::takeLogOption(const QString& arg) {
    // "-log=" alone is refused, so an empty m_log always means the option was never given.
    if (!arg.startsWith(QLatin1String("-log=")) || arg.size() == 5) {
        return false;
    }
    m_log = arg.mid(5);
    return true;
}

bool Program::openLog(Log& log, QString* error) const {
    // Without the option this succeeds without touching log.
    return m_log.isEmpty() || log.open(m_log, error);
}

int Program::cannotStart(const QString& reason) const {
    std::cerr << m_name << ": " << reason.toStdString() << std::endl;
    return 1;
}

int Program::serve(const QString& readyLine,
                   const std::function<QString(const QString&)>& command) {
    const int signals = signalfd(-1, &m_signals, SFD_CLOEXEC);
    say(readyLine);
    std::string pending;
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
        // No timeout: the loop wakes only for input or a signal.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // The signal is checked before stdin, so it ends the loop even when input is pending; it
        // is never read from the descriptor.
        if (fds[1].revents & POLLIN) {
            break; // SIGINT, SIGTERM or SIGHUP
        }
        // Hang-up and error go on to the read, which then returns 0 or fails and ends the loop.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            continue;
        }
        char buffer[1024];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // the end of stdin
        }
        // A partial line waits in pending for its newline; text after the last newline when stdin
        // ends is never answered.
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            // Trimmed, so "  quit\r" still matches "quit".
            const QString line = QString::fromStdString(pending.substr(0, end)).trimmed();
            pending.erase(0, end + 1);
            if (line.isEmpty()) {
                continue;
            }
            if (line == QLatin1String("quit")) {
                ::close(signals);
                return 0;
            }
            say(command(line));
        }
    }
    ::close(signals);
    return 0;
}

} // namespace sim
