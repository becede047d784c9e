#include "zel/serialport/SerialPortImpl_linux.h"

#include "zel/serialport/SerialPortException.h"
#include "zel/serialport/Timer.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zel::serialport {

namespace {

// Milliseconds left of a wait of totalMs that began elapsedMs ago.
int remainingMs(unsigned int totalMs, float elapsedMs) {
    const double left = static_cast<double>(totalMs) - static_cast<double>(elapsedMs);
    if (left <= 0)
        return 0;
    if (left >= INT_MAX)
        return INT_MAX;
    return static_cast<int>(left + 0.999); // round up so the wait never ends early
}

} // namespace

SerialPortImpl_Linux::SerialPortImpl_Linux() {
    FD_ZERO(&m_readSet);
}

SerialPortImpl_Linux::~SerialPortImpl_Linux() {
    SerialPortImpl_Linux::close();
}

Port SerialPortImpl_Linux::port() const {
    return m_port;
}

bool SerialPortImpl_Linux::isOpen() const {
    return m_fd >= 0;
}

unsigned int SerialPortImpl_Linux::speed() const {
    return m_speed;
}

void SerialPortImpl_Linux::setLogCb(LogCallback cb) {
    m_logCb = cb;
}

void SerialPortImpl_Linux::log(const std::string& text) const {
    if (m_logCb)
        m_logCb(text);
}

void SerialPortImpl_Linux::open(Port port, unsigned int speed, unsigned int readTimeoutMs) {
    if (isOpen())
        throw SerialPortException("Port is already open");
    const char* path = getPortString(port);
    open(std::string(path), speed, readTimeoutMs);
    m_port = port;
}

void SerialPortImpl_Linux::open(const std::string& path, unsigned int speed,
                                unsigned int readTimeoutMs) {
    if (isOpen())
        throw SerialPortException("Port is already open");
    convSpeed(speed); // an unsupported speed fails before the device is touched

    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw SerialPortException("Couldn't open port");
    // Stays non-blocking: reads and writes wait in poll(), each for a bounded time, so that a
    // device that stops reading its line without hanging up cannot hold the caller.
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    m_fd = fd;
    m_port = NoPort;
    FD_ZERO(&m_readSet);
    if (fd < FD_SETSIZE)
        FD_SET(fd, &m_readSet);
    configure(speed, readTimeoutMs);
}

void SerialPortImpl_Linux::configure(unsigned int speed, unsigned int readTimeoutMs) {
    struct termios tio = {};
    ::tcgetattr(m_fd, &tio);
    const speed_t rate = convSpeed(speed);
    m_speed = speed;
    ::cfsetispeed(&tio, rate);
    ::cfsetospeed(&tio, rate);

    // Raw: every byte passes unchanged, all eight bits of it.
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                     IXANY | INPCK | IUCLC | IMAXBEL);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHONL | ECHOK | ISIG | IEXTEN);
    tio.c_cflag &= ~(CRTSCTS | PARENB | CSTOPB | CSIZE);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    // read() is only called once poll() saw data, so it returns at once with what is there.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;

    setReadTimeout(readTimeoutMs);
    ::tcsetattr(m_fd, TCSANOW, &tio);
}

speed_t SerialPortImpl_Linux::convSpeed(unsigned int speed) const {
    switch (speed) {
    case 1200:
        return B1200;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        throw SerialPortException("Speed not supported by this implementation");
    }
}

const char* SerialPortImpl_Linux::getPortString(Port port) const {
    static const char* const ttyS[] = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};
    static const char* const ttyUSB[] = {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2",
                                         "/dev/ttyUSB3", "/dev/ttyUSB4", "/dev/ttyUSB5",
                                         "/dev/ttyUSB6", "/dev/ttyUSB7"};
    const int n = static_cast<int>(port);
    if (n >= COM1 && n <= COM4)
        return ttyS[n - COM1];
    if (n >= USB1 && n <= USB8)
        return ttyUSB[n - USB1];
    throw SerialPortException("Port not supported by this implementation");
}

void SerialPortImpl_Linux::setSpeed(unsigned int speed) {
    const speed_t rate = convSpeed(speed);
    m_speed = speed;
    if (!isOpen())
        return;
    struct termios tio = {};
    ::tcgetattr(m_fd, &tio);
    ::cfsetispeed(&tio, rate);
    ::cfsetospeed(&tio, rate);
    ::tcsetattr(m_fd, TCSANOW, &tio);
}

void SerialPortImpl_Linux::setReadTimeout(unsigned int ms) {
    m_timeout.tv_sec = static_cast<time_t>(ms / 1000);
    m_timeout.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
}

unsigned int SerialPortImpl_Linux::timeoutMs() const {
    return static_cast<unsigned int>(m_timeout.tv_sec) * 1000 +
           static_cast<unsigned int>(m_timeout.tv_usec / 1000);
}

int SerialPortImpl_Linux::waitReadable(const zel::Timer& timer) const {
    int ready;
    for (;;) {
        struct pollfd pfd = {m_fd, POLLIN, 0};
        ready = ::poll(&pfd, 1, remainingMs(timeoutMs(), timer.msecsElapsed()));
        if (ready < 0 && errno == EINTR)
            continue;
        break;
    }
    if (ready < 0) {
        log("select failed");
        return -1;
    }
    if (ready == 0) {
        logTimeout(timer);
        return 0;
    }
    return 1;
}

void SerialPortImpl_Linux::logTimeout(const zel::Timer& timer) const {
    // A read that finds nothing is the normal end of a look for waiting bytes: the text is made
    // only for someone who reads it.
    if (m_logCb) {
        std::ostringstream text;
        text << "select TIMEOUT after " << timer.msecsElapsed() << " msecs";
        log(text.str());
    }
}

int SerialPortImpl_Linux::read(unsigned char* buffer, unsigned int length) {
    if (length == 0)
        return 0;
    if (!isOpen())
        return -1;

    unsigned int got = 0;
    for (int pass = 0; got < length; ++pass) {
        zel::Timer timer;
        timer.start();
        const int ready = waitReadable(timer);
        if (ready < 0)
            return -1;
        if (ready == 0)
            return static_cast<int>(got);

        ssize_t n;
        do {
            n = ::read(m_fd, buffer + got, length - got);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN)
            continue; // the readiness went to nobody: wait again
        if (n <= 0)
            return -1;
        got += static_cast<unsigned int>(n);

        if (pass > 0 && got < length) {
            std::ostringstream text;
            text << "Read " << n << " bytes. " << (length - got) << " bytes missing";
            log(text.str());
        }
    }
    return static_cast<int>(length);
}

int SerialPortImpl_Linux::readAvailable(unsigned char* buffer, unsigned int capacity) {
    if (capacity == 0)
        return 0;
    if (!isOpen())
        return -1;

    zel::Timer timer;
    timer.start();
    // Without a time to wait, one read of the non-blocking descriptor is the whole look. With
    // one, the wait comes first: right after a request its answer is not there yet, and a read
    // before the wait would only find nothing.
    bool waited = timeoutMs() == 0;
    for (;;) {
        if (!waited) {
            const int ready = waitReadable(timer);
            if (ready <= 0)
                return ready;
        }
        ssize_t n;
        do {
            n = ::read(m_fd, buffer, capacity);
        } while (n < 0 && errno == EINTR);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0 || errno != EAGAIN)
            return -1;
        if (timeoutMs() == 0) {
            logTimeout(timer);
            return 0;
        }
        waited = false; // the readiness went to nobody: wait for the rest of the time-out
    }
}

int SerialPortImpl_Linux::write(const unsigned char* buffer, unsigned int length) {
    if (!isOpen())
        return -1;
    using Clock = std::chrono::steady_clock;
    Clock::time_point progress = Clock::now();
    unsigned int done = 0;
    while (done < length) {
        const ssize_t n = ::write(m_fd, buffer + done, length - done);
        if (n > 0) {
            done += static_cast<unsigned int>(n);
            progress = Clock::now(); // the line moves: the bound counts from its last progress
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN)
            return -1;
        // The line takes no more for now: wait, but not longer than the bound without progress.
        const float waited =
            std::chrono::duration<float, std::milli>(Clock::now() - progress).count();
        const int left = remainingMs(WriteTimeoutMs, waited);
        if (left == 0)
            return -1;
        struct pollfd pfd = {m_fd, POLLOUT, 0};
        if (::poll(&pfd, 1, left) < 0 && errno != EINTR)
            return -1;
    }
    return static_cast<int>(length);
}

void SerialPortImpl_Linux::flush() {
    if (isOpen())
        ::tcflush(m_fd, TCIOFLUSH);
}

void SerialPortImpl_Linux::setDTR() {
    if (!isOpen())
        return;
    int bits = TIOCM_DTR;
    ::ioctl(m_fd, TIOCMBIS, &bits);
}

void SerialPortImpl_Linux::clearDTR() {
    if (!isOpen())
        return;
    int bits = TIOCM_DTR;
    ::ioctl(m_fd, TIOCMBIC, &bits);
}

void SerialPortImpl_Linux::close() {
    if (!isOpen())
        return;
    ::close(m_fd);
    m_fd = -1;
    m_port = NoPort;
    FD_ZERO(&m_readSet);
}

} // namespace zel::serialport
