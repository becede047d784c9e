/*
 * Drives the scanner over a TCP socket or a serial descriptor. open() connects, sends QT to reset
 * the stream and reads the PP parameters; these set the scan window, which setScanningParameter
 * narrows and startMeasurement puts into its request. Every byte that comes in passes through
 * readMore, which polls the descriptor together with the cancel eventfd, so cancel() from another
 * thread ends any wait. The shared m_reader cuts replies from the stream: readReply bounds each
 * one by a deadline taken from its expected size, while skipToReplyOf discards bytes until a
 * command's reply has ended. Failures store their reason through fail(), which returns false so
 * callers can return it directly.
 */
#include "zel/scip/Driver.h"

#include "zel/serialport/SerialPort.h"
#include "zel/serialport/SerialPortImpl_linux.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zel::scip {

namespace {

using Clock = std::chrono::steady_clock;

// 256 KiB: once skipToReplyOf has gathered more than this without finding the reply's end, it
// fails rather than keep buffering.
constexpr std::size_t MaxSkippedBytes = 256 * 1024;
// Most bytes of a reply other than a scan: the longest, to PP or II, is a dozen short lines.
constexpr std::size_t MaxReplyBytes = 2048;
// The rate counted for a scanner on the network: far above any serial line, so the deadline of a
// reply is its time-out.
constexpr long EthernetBytesPerSecond = 1000000;

// Milliseconds left until deadline, clamped at 0. A passed deadline then makes poll return at
// once, since a negative time-out would make poll wait without end.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A connected TCP socket, non-blocking, or -1 with the reason; the wait ends early once
// cancelFd is readable.
int connectTcp(const char* host, long port, int timeoutMs, int cancelFd, std::string& error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // inet_pton accepts only a dotted IPv4 address, so no host name is looked up.
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        error = std::string("not a numeric IPv4 address: ") + host;
        return -1;
    }
    // Checked before the cast to uint16_t, which would otherwise wrap 65536 to port 0.
    if (port <= 0 || port > 65535) {
        error = "TCP port out of range: " + std::to_string(port);
        return -1;
    }
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Non-blocking, so connect returns EINPROGRESS and poll can bound the wait and watch cancelFd.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // An immediate success skips the wait. Any error other than EINPROGRESS falls through to the
    // failure below with errno still set.
    if (result != 0 && errno == EINPROGRESS) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
        do {
            result = ::poll(p, 2, timeoutMs);
        } while (result < 0 && errno == EINTR);
        // Checked before the time-out and the socket's state, so a cancel reported by the same
        // poll wins.
        if (p[1].revents & POLLIN) {
            error = "cancelled";
            ::close(fd);
            return -1;
        }
        if (result == 0) {
            error = std::string("no connection to ") + host + ":" + std::to_string(port) +
                    " within " + std::to_string(timeoutMs) + " ms";
            ::close(fd);
            return -1;
        }
        // POLLOUT only says the connect has finished. SO_ERROR holds whether it succeeded, and it
        // is copied into errno so the shared message below reports it.
        int socketError = 0;
        socklen_t size = sizeof socketError;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &size);
        errno = socketError;
        result = socketError == 0 ? 0 : -1;
    }
    if (result != 0) {
        error = std::string("cannot connect to ") + host + ":" + std::to_string(port) + ": " +
                std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // TCP_NODELAY sends each short request at once instead of holding it back to join later data.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

} // namespace

// A non-blocking eventfd counter; if it cannot be made, m_cancelFd stays negative and the
// destructor skips closing it.
Driver::Driver() : m_cancelFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Driver::~Driver() {
    close();
    if (m_cancelFd >= 0) {
        ::close(m_cancelFd);
    }
}

// Adds 1 to the eventfd counter. Nothing here ever reads it back, so it stays readable and every
// later poll on it returns at once.
void Driver::cancel() {
    const uint64_t one = 1;
    (void)!::write(m_cancelFd, &one, sizeof one);
}

// Values in the window when m_cluster steps make one value, e.g. steps 44 to 725 give 682 with
// m_cluster 1 and 681 / 3 + 1 = 228 with m_cluster 3.
int Driver::windowValues() const {
    return (m_last - m_first) / m_cluster + 1;
}

int Driver::waitFor(short events, int timeoutMs) {
    // The cancel fd is polled beside the scanner so that cancel() interrupts this wait.
    pollfd p[2] = {{m_fd, events, 0}, {m_cancelFd, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(p, 2, timeoutMs);
        if (p[1].revents & POLLIN) {
            fail("cancelled");
            return -1;
        }
        // Any positive count becomes 1; with a single descriptor of interest the count itself
        // carries nothing more.
        if (ready >= 0) {
            return ready > 0 ? 1 : 0;
        }
        if (errno != EINTR) {
            fail(std::string("cannot wait for the scanner: ") + std::strerror(errno));
            return -1;
        }
    }
}

bool Driver::isOpen() const {
    return m_fd >= 0;
}

// Returns false so callers can write "return fail(...)". readMore passes an empty reason to mark a
// deadline rather than an error.
bool Driver::fail(const std::string& reason) {
    m_error = reason;
    return false;
}

bool Driver::open(const char* device, long baudrateOrPort, ConnectionType type) {
    // Closing first lets open() serve as a reopen, dropping the previous descriptor and
    // measurement.
    close();
    if (type == Ethernet) {
        m_fd = connectTcp(device, baudrateOrPort, m_timeoutMs, m_cancelFd, m_error);
        if (m_fd < 0) {
            return false;
        }
        m_ownsFd = true;
        // At this rate a 2048-byte reply adds only 2 ms to the time-out in readReply.
        m_bytesPerSecond = EthernetBytesPerSecond;
    } else {
        // The port's own implementation, kept at hand for its descriptor: reads here wait with
        // poll() for whatever has come rather than for a count of bytes.
        auto* impl = new serialport::SerialPortImpl_Linux;
        m_serial = std::make_unique<serialport::SerialPort>(impl);
        try {
            m_serial->open(device, static_cast<unsigned int>(baudrateOrPort),
                           static_cast<unsigned int>(m_timeoutMs));
        } catch (const serialport::SerialPortException& e) {
            m_serial.reset();
            return fail(std::string("cannot open ") + device + ": " + e.what());
        }
        // The descriptor stays with the serial port, so close() shuts it through m_serial and
        // never with ::close.
        m_fd = impl->fd();
        m_ownsFd = false;
        // Ten bits a byte: start, eight data bits, stop.
        m_bytesPerSecond = std::max(1L, baudrateOrPort / 10);
    }
    // A fresh Reader drops buffered bytes and any error left from the previous connection.
    m_reader = Reader();
    m_measurement.clear();

    // A scanner still in the older protocol switches on the first request; one already in this
    // protocol refuses it, which does no harm. The stop request ends a measurement that an
    // earlier run left going; its answer marks where the stream can be read again.
    Reply reply;
    // Both requests go out in one write. skipToReplyOf then discards everything before the end of
    // the QT reply, including the answer to SCIP2.0 and any scans, before PP is exchanged on a
    // clean stream.
    if (!writeRequest(request("SCIP2.0") + request("QT")) || !skipToReplyOf("QT") ||
        !exchange("PP", reply)) {
        const std::string reason = m_error;
        close();
        return fail(reason);
    }
    const std::string error = decodeParameters(reply, m_parameters);
    if (!error.empty()) {
        close();
        return fail(error);
    }
    // The window starts as the scanner's whole range, one step per value.
    m_first = m_parameters.firstStep;
    m_last = m_parameters.lastStep;
    m_cluster = 1;
    return true;
}

// Parameters, the window and the reader's bytes are kept; open() resets the reader.
void Driver::close() {
    if (m_serial) {
        m_serial->close();
        m_serial.reset();
    } else if (m_fd >= 0 && m_ownsFd) {
        ::close(m_fd);
    }
    // With m_fd at -1, isOpen() is false and writeRequest and readMore fail at once.
    m_fd = -1;
    m_measurement.clear();
    m_scanBytes = 0;
}

bool Driver::writeRequest(const std::string& bytes) {
    if (m_fd < 0) {
        return fail("the scanner is not open");
    }
    // One deadline covers the whole request, however many partial writes it takes.
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A socket whose peer has gone must not raise SIGPIPE; a terminal takes a plain write.
        const ssize_t n =
            m_serial ? ::write(m_fd, bytes.data() + done, bytes.size() - done)
                     : ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // EAGAIN, EWOULDBLOCK and EINTR are not failures; they fall through to wait until the
        // descriptor takes more.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return fail(std::string("cannot write to the scanner: ") + std::strerror(errno));
        }
        const int ready = waitFor(POLLOUT, remainingMs(deadline));
        if (ready < 0) {
            return false;
        }
        if (ready == 0) {
            return fail("the scanner takes no request within " + std::to_string(m_timeoutMs) +
                        " ms");
        }
    }
    return true;
}

bool Driver::readMore(std::string& sink, Clock::time_point deadline) {
    if (m_fd < 0) {
        return fail("the scanner is not open");
    }
    // The silence window restarts on every call, so each call returns after at most m_timeoutMs.
    const auto silence = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
    for (;;) {
        // Waits until whichever comes first. For example, with a 1000 ms time-out and the deadline
        // 300 ms away, it waits 300 ms and then returns with an empty reason.
        const bool silenceFirst = silence <= deadline;
        const int ready = waitFor(POLLIN, remainingMs(silenceFirst ? silence : deadline));
        if (ready < 0) {
            return false;
        }
        if (ready == 0) {
            // The reply's own deadline passed first: fail() is the caller's, which knows it.
            return silenceFirst ? fail("no answer from the scanner within " +
                                       std::to_string(m_timeoutMs) + " ms")
                                : fail("");
        }
        char buffer[4096];
        // Returns after the first read that gives bytes, up to 4096 of them, rather than waiting
        // for a count.
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n > 0) {
            sink.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        // read gives 0 only at end of stream, e.g. when the TCP peer has closed.
        if (n == 0) {
            return fail("the scanner closed the connection");
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return fail(std::string("cannot read from the scanner: ") + std::strerror(errno));
        }
    }
}

// Scans the growing stream from its start on each round with endOfReply. The bytes after the
// reply's end seed a fresh Reader, so the next reply is read from there.
bool Driver::skipToReplyOf(const std::string& command) {
    // Bounded in bytes and in time: a line that streams something else never ends the wait.
    const auto deadline = Clock::now() + 2 * std::chrono::milliseconds(m_timeoutMs);
    std::string stream;
    for (;;) {
        const std::size_t end = endOfReply(stream, command);
        if (end != std::string::npos) {
            m_reader = Reader();
            m_reader.append(stream.data() + end, stream.size() - end);
            return true;
        }
        if (stream.size() > MaxSkippedBytes || Clock::now() >= deadline) {
            return fail("no answer to " + command + " from the scanner");
        }
        // false with an empty reason means the deadline came, so the loop goes round and the check
        // above reports it with its own message.
        if (!readMore(stream, deadline) && !m_error.empty()) {
            return false;
        }
    }
}

bool Driver::readReply(Reply& reply, std::size_t expectedBytes) {
    // Example: 3000 expected bytes at 11520 bytes per second add 3000 * 1000 / 11520 = 260 ms, so
    // the deadline is 1260 ms with the default time-out.
    const long ms =
        m_timeoutMs + static_cast<long>(expectedBytes * 1000 /
                                        static_cast<std::size_t>(std::max(1L, m_bytesPerSecond)));
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    const auto late = [&] {
        return fail("the scanner's reply did not arrive whole within " + std::to_string(ms) +
                    " ms");
    };
    for (;;) {
        // The Reader keeps bytes across calls, so the start of a following reply read with this
        // one waits there for the next call.
        switch (m_reader.next(reply)) {
        case Reader::Result::Reply:
            return true;
        case Reader::Result::Error:
            return fail(m_reader.errorString());
        case Reader::Result::NeedMore:
            break;
        }
        if (Clock::now() >= deadline) {
            return late();
        }
        std::string bytes;
        if (!readMore(bytes, deadline)) {
            // An empty reason means the deadline passed during the read, which is reported the
            // same way as the check above.
            return m_error.empty() ? late() : false;
        }
        m_reader.append(bytes.data(), bytes.size());
    }
}

bool Driver::exchange(const std::string& command, Reply& reply) {
    if (!writeRequest(request(command)) || !readReply(reply, MaxReplyBytes)) {
        return false;
    }
    // The echo must equal the request exactly, which also catches a stray reply to something else.
    if (reply.echo != command) {
        return fail("the scanner answered " + reply.echo + " to " + command);
    }
    if (reply.status != "00") {
        return fail(command + ": " + statusText(reply.status));
    }
    return true;
}

bool Driver::setScanningParameter(int firstStep, int lastStep, int skipStep) {
    if (!isOpen()) {
        return fail("the scanner is not open");
    }
    // Example: scanner steps 0 to 1080 and a request for -10 to 2000 give 0 to 1080. skipStep 0
    // becomes 1 and 150 becomes 99, the most two digits of the request hold.
    firstStep = std::max(firstStep, m_parameters.firstStep);
    lastStep = std::min(lastStep, m_parameters.lastStep);
    if (firstStep > lastStep) {
        return fail("no step of the window " + std::to_string(firstStep) + " to " +
                    std::to_string(lastStep) + " lies within the scanner's steps " +
                    std::to_string(m_parameters.firstStep) + " to " +
                    std::to_string(m_parameters.lastStep));
    }
    m_first = firstStep;
    m_last = lastStep;
    m_cluster = std::clamp(skipStep, 1, 99);
    return true;
}

bool Driver::startMeasurement(MeasurementType type, int scanTimes, int skipScan) {
    if (!isOpen()) {
        return fail("the scanner is not open");
    }
    // 'E' requests distances with intensities and 'D' distances only.
    const char kind = type == DistanceIntensity ? 'E' : 'D';
    std::string command = measurementRequest(kind, m_first, m_last, m_cluster, skipScan,
                                             scanTimes <= 0 ? 0 : std::min(scanTimes, 99));
    // exchange adds the LF again and compares the echo with the request without it.
    command.pop_back(); // the LF
    Reply reply;
    if (!exchange(command, reply)) {
        return false;
    }
    // Each scan echoes the request with the count of scans left in its last two characters.
    m_measurement = command.substr(0, command.size() - 2);
    m_withIntensity = type == DistanceIntensity;
    // The echo and its LF, the status with its sum and LF, the time stamp line, the data lines
    // of 64 characters with their sums and LFs, and the empty line.
    const std::size_t data = static_cast<std::size_t>(windowValues()) * (kind == 'E' ? 6 : 3);
    m_scanBytes =
        command.size() + 1 + 4 + 6 + data + 2 * ((data + MaxDataPerLine - 1) / MaxDataPerLine) + 1;
    return true;
}

void Driver::stopMeasurement() {
    if (!isOpen()) {
        return;
    }
    // Cleared before writing, so readScan refuses even when the stop request fails; that failure
    // stays only in m_error.
    m_measurement.clear();
    if (writeRequest(request("QT"))) {
        skipToReplyOf("QT");
    }
}

bool Driver::readScan(Scan& scan, bool withIntensity) {
    if (m_measurement.empty()) {
        return fail("no measurement is running");
    }
    Reply reply;
    if (!readReply(reply, m_scanBytes)) {
        return false;
    }
    // A scan's echo is the stored request plus exactly two count characters.
    if (reply.echo.compare(0, m_measurement.size(), m_measurement) != 0 ||
        reply.echo.size() != m_measurement.size() + 2) {
        return fail("a reply to " + reply.echo + " where a scan should come");
    }
    // Scans carry status "99", unlike the "00" that exchange requires.
    if (reply.status != "99") {
        return fail(statusText(reply.status));
    }
    // Each distance is 3 characters; with intensity each value takes 6.
    const std::string error = decodeScan(reply, 3, withIntensity, scan);
    return error.empty() || fail(error);
}

bool Driver::getDistance(std::vector<long>& data, long* timestamp) {
    Scan scan;
    // Decodes with the width of the running measurement, so an 'E' measurement still parses and
    // its intensities are dropped.
    if (!readScan(scan, m_withIntensity)) {
        return false;
    }
    data = std::move(scan.distances);
    if (timestamp) {
        *timestamp = scan.timestamp;
    }
    return true;
}

bool Driver::getDistanceIntensity(std::vector<long>& data, std::vector<unsigned short>& intensity,
                                  long* timestamp) {
    // With no measurement running, readScan gives its own reason instead.
    if (!m_measurement.empty() && !m_withIntensity) {
        return fail("the running measurement reads no intensities");
    }
    Scan scan;
    if (!readScan(scan, true)) {
        return false;
    }
    data = std::move(scan.distances);
    intensity = std::move(scan.intensities);
    if (timestamp) {
        *timestamp = scan.timestamp;
    }
    return true;
}

double Driver::index2rad(int index) const {
    // Before open() the resolution is 0, so every index maps to 0 rather than dividing by it.
    if (m_parameters.resolution <= 0) {
        return 0.0;
    }
    // Example: first step 0, cluster 1, front step 540 and resolution 1440 map index 540 to 0 and
    // index 900 to 360 * 2π / 1440 = π/2.
    const double step = m_first + static_cast<double>(index) * m_cluster - m_parameters.frontStep;
    return step * 2.0 * M_PI / m_parameters.resolution;
}

int Driver::deg2step(double degrees) const {
    // Example: 90 degrees with resolution 1440 and front step 540 give 540 + 360 = 900; lround
    // rounds halves away from zero.
    return m_parameters.frontStep +
           static_cast<int>(std::lround(degrees * m_parameters.resolution / 360.0));
}

} // namespace zel::scip
