/*
 * Bridges POSIX signals to Qt for SIGHUP, SIGTERM and SIGINT. Each signal gets a non-blocking
 * socket pair: its handler writes one byte to one end, and a QSocketNotifier on the event loop
 * watches the other end. The constructor builds the pairs and notifiers before it installs the
 * handlers. The destructor resets the handlers to their defaults before it deletes the notifiers
 * and closes the pairs. The notifier's slot drains the pair and, on the first delivery only, logs
 * and emits the matching Qt signal, which setDefaultConnectionsEnabled can tie to quitting the
 * application.
 */
#include "zel/valdrimo/daemons/SignalHandler.h"

#include "zel/valdrimo/daemons/AppendWriter.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zel::valdrimo::daemons {

// These are static because the handlers are plain functions that cannot reach an instance; -1
// marks an end that is not open.
int SignalHandler::sighupFd[2] = {-1, -1};
int SignalHandler::sigtermFd[2] = {-1, -1};
int SignalHandler::sigintFd[2] = {-1, -1};

namespace {

void notify(int fd) {
    // A tool that waits for a stalled reader of its output stops waiting, so the signal ends it.
    AppendWriter::cancelWaits();
    // write may change errno while the interrupted code is relying on it, so it is restored
    // afterwards.
    const int savedErrno = errno;
    const char one = 1;
    // The writing end is non-blocking: with a full buffer the signal is already pending.
    [[maybe_unused]] ssize_t n = ::write(fd, &one, 1);
    errno = savedErrno;
}

// If a pair cannot be made, qFatal ends the process. Both ends are non-blocking, so neither the
// handler's write nor drain's read loop can hang.
void makePair(int fds[2], const char* fatalText) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        qFatal("%s", fatalText);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
}

void closePair(int fds[2]) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0)
            ::close(fds[i]);
        // Resetting to -1 makes a second closePair on the same array do nothing.
        fds[i] = -1;
    }
}

void install(int sig, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls interrupted by the signal instead of failing them with
    // EINTR; the empty mask blocks no further signals while the handler runs.
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
}

// Reads every byte waiting, so the notifier stops reporting readiness.
void drain(int fd) {
    char buffer[64];
    // The loop ends when the empty non-blocking socket makes read fail (EAGAIN), or on any error
    // or end of stream.
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

} // namespace

void SignalHandler::hupSignalHandler(int) {
    notify(sighupFd[0]);
}
void SignalHandler::termSignalHandler(int) {
    notify(sigtermFd[0]);
}
void SignalHandler::intSignalHandler(int) {
    notify(sigintFd[0]);
}

SignalHandler::SignalHandler() {
    // Everything a handler needs exists before the handlers are installed.
    makePair(sighupFd, "Couldn't create HUP socketpair");
    makePair(sigtermFd, "Couldn't create TERM socketpair");
    makePair(sigintFd, "Couldn't create INT socketpair");

    m_snHup = new QSocketNotifier(sighupFd[1], QSocketNotifier::Read, this);
    connect(m_snHup, &QSocketNotifier::activated, this, &SignalHandler::handleSigHup);
    m_snTerm = new QSocketNotifier(sigtermFd[1], QSocketNotifier::Read, this);
    connect(m_snTerm, &QSocketNotifier::activated, this, &SignalHandler::handleSigTerm);
    m_snInt = new QSocketNotifier(sigintFd[1], QSocketNotifier::Read, this);
    connect(m_snInt, &QSocketNotifier::activated, this, &SignalHandler::handleSigInt);

    install(SIGHUP, hupSignalHandler);
    install(SIGTERM, termSignalHandler);
    install(SIGINT, intSignalHandler);
}

SignalHandler::~SignalHandler() {
    ::signal(SIGHUP, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    delete m_snHup;
    delete m_snTerm;
    delete m_snInt;
    closePair(sighupFd);
    closePair(sigtermFd);
    closePair(sigintFd);
}

void SignalHandler::setDefaultConnectionsEnabled(bool enabled) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    // The application's quit() is static, so the connections go by name.
    if (enabled) {
        connect(this, SIGNAL(sigHup()), app, SLOT(quit()), Qt::UniqueConnection);
        connect(this, SIGNAL(sigTerm()), app, SLOT(quit()), Qt::UniqueConnection);
        connect(this, SIGNAL(sigInt()), app, SLOT(quit()), Qt::UniqueConnection);
    } else {
        disconnect(this, SIGNAL(sigHup()), app, SLOT(quit()));
        disconnect(this, SIGNAL(sigTerm()), app, SLOT(quit()));
        disconnect(this, SIGNAL(sigInt()), app, SLOT(quit()));
    }
}

void SignalHandler::report(int fd, bool& reported, const char* text, void (SignalHandler::*sig)()) {
    drain(fd);
    // Later deliveries of the same signal are still drained, so the notifier stops firing, but
    // they log and emit nothing.
    if (reported)
        return;
    reported = true;
    emit log(QString::fromLatin1(text), 0);
    emit(this->*sig)();
}

void SignalHandler::handleSigHup() {
    report(sighupFd[1], m_hupReported, "SIGHUP received", &SignalHandler::sigHup);
}

void SignalHandler::handleSigTerm() {
    report(sigtermFd[1], m_termReported, "SIGTERM received", &SignalHandler::sigTerm);
}

void SignalHandler::handleSigInt() {
    report(sigintFd[1], m_intReported, "SIGINT received", &SignalHandler::sigInt);
}

} // namespace zel::valdrimo::daemons
