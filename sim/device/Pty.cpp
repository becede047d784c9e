/*
 * Opens a pseudo-terminal pair and keeps both ends: the slave in raw mode at a chosen speed,
 * optionally reached through a symlink, and the non-blocking master, which takeMaster() hands to a
 * device. close() releases what is still held and removes the link. fillTowardMaster() writes
 * zeros into the slave until the terminal takes no more, and lineSpeed() reads the slave's speed
 * back.
 */
#include "sim/device/Pty.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {
struct Baud {
    unsigned int baud;
    speed_t code;
};
// Looked up both ways: a baud number to its termios code in open(), a code back to the number in
// lineSpeed().
constexpr Baud Bauds[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},    {9600, B9600},
                          {19200, B19200},   {38400, B38400},   {57600, B57600},  {115200, B115200},
                          {230400, B230400}, {460800, B460800}, {921600, B921600}};
} // namespace

Pty::~Pty() {
    close();
}

// On failure, descriptors already opened stay in the members until close() or the destructor
// releases them.
bool Pty::open(unsigned int baud, QString* error) {
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
        *error = QStringLiteral("cannot open a pseudo-terminal: %1").arg(strerror(errno));
        return false;
    }
    char name[128];
    if (::ptsname_r(m_master, name, sizeof name) != 0) {
        *error = QStringLiteral("ptsname failed");
        return false;
    }
    m_slavePath = QString::fromLocal8Bit(name);
    // The slave stays open here, so the master does not see the line hung up when the program
    // under test closes its own descriptor.
    m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slave < 0) {
        *error = QStringLiteral("cannot open %1").arg(m_slavePath);
        return false;
    }
    termios tio;
    ::tcgetattr(m_slave, &tio);
    ::cfmakeraw(&tio);
    // A baud missing from the table, 300 say, leaves the speed the terminal already had.
    for (const Baud& b : Bauds) {
        if (b.baud == baud) {
            ::cfsetspeed(&tio, b.code);
        }
    }
    ::tcsetattr(m_slave, TCSANOW, &tio);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    return true;
}

long Pty::fillTowardMaster() {
    if (m_slave < 0)
        return 0;
    // Only this descriptor turns non-blocking: the program under test opens the slave itself.
    ::fcntl(m_slave, F_SETFL, ::fcntl(m_slave, F_GETFL) | O_NONBLOCK);
    const char zeros[4096] = {};
    long total = 0;
    // The terminal moves what it took on to the master's input later, and takes more then:
    // filled once it stays full for a while.
    for (int round = 0; round < 20; ++round) {
        for (;;) {
            const ssize_t n = ::write(m_slave, zeros, sizeof zeros);
            if (n < 0 && errno == EINTR)
                continue;
            // A full terminal fails the write with EAGAIN, which ends this round.
            if (n <= 0)
                break;
            total += n;
        }
        pollfd writable = {m_slave, POLLOUT, 0};
        if (::poll(&writable, 1, 100) <= 0)
            break;
    }
    return total;
}

bool Pty::link(const QString& linkPath, QString* error) {
    // Whatever is at the path is removed first, so an old link is replaced.
    QFile::remove(linkPath);
    if (!QFile::link(m_slavePath, linkPath)) {
        *error = QStringLiteral("cannot make the link %1").arg(linkPath);
        return false;
    }
    m_linkPath = linkPath;
    m_linked = true;
    return true;
}

void Pty::close() {
    if (m_master >= 0) {
        ::close(m_master);
        m_master = -1;
    }
    if (m_slave >= 0) {
        ::close(m_slave);
        m_slave = -1;
    }
    if (m_linked) {
        QFile::remove(m_linkPath);
        m_linked = false;
    }
}

// The caller owns the master now: close() no longer closes it, while the slave and the link stay
// here.
int Pty::takeMaster() {
    const int fd = m_master;
    m_master = -1;
    return fd;
}

// 0 when the slave is closed or its speed is not in the table.
unsigned int Pty::lineSpeed() const {
    termios tio;
    if (m_slave < 0 || ::tcgetattr(m_slave, &tio) != 0) {
        return 0;
    }
    const speed_t code = ::cfgetospeed(&tio);
    for (const Baud& b : Bauds) {
        if (b.code == code) {
            return b.baud;
        }
    }
    return 0;
}

} // namespace sim
