/*
 * Runs a simulated device's I/O on one thread. The stream is a given descriptor such as a
 * pseudo-terminal, or a client accepted on a TCP or Unix listening socket. run() loops: it flushes
 * queued output, asks the subclass's tick() what to send, and polls the stream together with a
 * wake pipe. m_mutex guards the state; control threads queue bytes or set faults under it, then
 * write to the wake pipe so a sleeping poll returns. received, tick, connected and disconnected
 * run on the thread with the lock held, while written runs with it released.
 */
#include "sim/device/Device.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace sim {

namespace {
// Bytes that may wait for a reader that does not read; beyond, frames are lost.
constexpr int MaxQueued = 1 << 16;
// The longest the thread sleeps without looking at its schedule again.
constexpr int64_t MaxWaitUsec = 50000;

void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}
} // namespace

// Uses the monotonic clock, so changes to the wall clock never shift the schedule.
int64_t nowUsec() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

Device::Device() {
    // Without a pipe both ends are -1. Wake writes then fail, and poll ignores the negative
    // descriptor, so the thread only notices changes within its 50 ms cap.
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_wake[0] = m_wake[1] = -1;
    }
}

Device::~Device() {
    // The thread is stopped first so that no poll still uses the descriptors being closed.
    stop();
    closeStream();
    for (int fd : m_wake) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void Device::setStream(int fd, bool owned) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fd = fd;
    m_owned = owned;
    // Non-blocking, so reads in run() and writes in flush() never stall the thread while it holds
    // the lock.
    if (fd >= 0) {
        setNonBlocking(fd);
    }
}

void Device::setStreamOwned(bool owned) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_owned = owned;
}

bool Device::listenTcp(unsigned short port, QString* error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = QStringLiteral("cannot open a socket: %1").arg(strerror(errno));
        return false;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Listens on loopback only. Port 0 lets the system choose, and getsockname reads the chosen
    // port back for tcpPort().
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        *error = QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(strerror(errno));
        ::close(fd);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listen = fd;
    m_port = ntohs(address.sin_port);
    return true;
}

bool Device::listenUnix(const QString& path, QString* error) {
    const QByteArray name = path.toLocal8Bit();
    sockaddr_un address = {};
    // The path must fit sun_path with room left for its terminating zero.
    if (name.isEmpty() || static_cast<size_t>(name.size()) >= sizeof address.sun_path) {
        *error = QStringLiteral("unusable socket path %1").arg(path);
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = QStringLiteral("cannot open a socket: %1").arg(strerror(errno));
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    ::unlink(name.constData());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(path, strerror(errno));
        ::close(fd);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listen = fd;
    return true;
}

unsigned short Device::tcpPort() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_port;
}

void Device::start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second start() while running does nothing.
    if (m_running) {
        return;
    }
    m_running = true;
    m_thread = std::thread(&Device::run, this);
}

void Device::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
    }
    wake();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // Wakes waitFor and hangUp callers so they re-check now that the thread is gone.
    m_changed.notify_all();
}

void Device::wake() {
    const char c = 'w';
    (void)!::write(m_wake[1], &c, 1);
}

// Returns false when the first word is not a shared one, so the caller can try its own words.
// Returns true when handled, with *error set for bad input. "noise" adds 16 bytes, "badcheck 3"
// spoils the next three checked frames, and "silence" without milliseconds is an error.
bool Device::sharedWord(const QStringList& words, QString* error) {
    if (words.isEmpty()) {
        return false;
    }
    const QString& word = words.first();
    static const QStringList shared = {QStringLiteral("noise"),    QStringLiteral("garbage"),
                                       QStringLiteral("badcheck"), QStringLiteral("badsum"),
                                       QStringLiteral("silence"),  QStringLiteral("trickle"),
                                       QStringLiteral("hangup")};
    if (!shared.contains(word)) {
        return false;
    }
    const bool given = words.size() > 1;
    bool ok = true;
    const int value = given ? words.at(1).toInt(&ok) : 0;
    // Rejects a value that is not a number or is negative.
    if (!ok || value < 0) {
        *error = QStringLiteral("bad number: %1").arg(words.at(1));
        return true;
    }
    if (word == QLatin1String("noise") || word == QLatin1String("garbage")) {
        noise(given ? value : 16);
    } else if (word == QLatin1String("badcheck") || word == QLatin1String("badsum")) {
        badChecks(given ? value : 1);
    } else if (word == QLatin1String("silence")) {
        if (!given) {
            *error = QStringLiteral("silence needs milliseconds");
            return true;
        }
        silence(value);
    } else if (word == QLatin1String("trickle")) {
        if (!given) {
            *error = QStringLiteral("trickle needs milliseconds");
            return true;
        }
        trickle(value);
    } else if (word == QLatin1String("hangup")) {
        m_log.write(QStringLiteral("hangup"));
        hangUp();
        // Returns before the fault log line, because "hangup" is logged on its own.
        return true;
    }
    m_log.write(QStringLiteral("fault ") + words.join(QLatin1Char(' ')));
    return true;
}

void Device::noise(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_prefix += noiseBytes(count);
}

void Device::inject(const QByteArray& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_prefix += bytes;
}

void Device::badChecks(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_badChecks += count;
}

void Device::silence(int ms) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_silentUntil = nowUsec() + int64_t(ms) * 1000;
    }
    wake();
}

void Device::trickle(int ms) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_trickleUsec = int64_t(ms) * 1000;
    }
    wake();
}

// Does nothing after the first hang-up. While the thread runs, the caller waits until the thread
// has closed the stream or stopped. Otherwise it closes the stream here, so closed() runs on this
// caller's thread.
void Device::hangUp() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_hungUp) {
        return;
    }
    m_hangUpAsked = true;
    if (m_running) {
        // The thread closes the stream itself: a descriptor closed while another thread polls
        // it stays open until that poll returns.
        lock.unlock();
        wake();
        lock.lock();
        m_changed.wait(lock, [&] { return m_hungUp || !m_running; });
    }
    if (!m_hungUp) {
        closeStream();
        m_hungUp = true;
        closed();
    }
}

void Device::stopReading() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopReading = true;
    }
    wake(); // the thread may be waiting for input in poll
}

bool Device::hungUp() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hungUp;
}

void Device::sendBytes(const QByteArray& bytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // No faults are applied and the bytes are due at once. They are silently dropped after a
        // hang-up or while more than 65536 bytes wait; the cap is checked before adding, so one
        // call may go over it.
        if (m_hungUp || m_queued > MaxQueued) {
            return;
        }
        m_out.push_back({bytes, 0, 0});
        m_queued += bytes.size();
    }
    wake();
}

bool Device::waitFor(const std::function<bool()>& done, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // done is evaluated with the lock held. It is re-checked after each read, accept, dropped
    // client, hang-up and stop, and the result is done's last value when the timeout ends.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

int64_t Device::tick(int64_t) {
    // By default nothing is scheduled, so the thread only reacts to input.
    return -1;
}

// Flips the lowest bit of the last byte (0x5A becomes 0x5B); an empty frame stays empty.
QByteArray Device::spoilCheck(const QByteArray& frame) const {
    QByteArray spoilt = frame;
    if (!spoilt.isEmpty()) {
        spoilt[spoilt.size() - 1] = static_cast<char>(spoilt.at(spoilt.size() - 1) ^ 0x01);
    }
    return spoilt;
}

bool Device::noiseMayHold(unsigned char) const {
    return true;
}

void Device::written(uint64_t, int64_t) {}

QByteArray Device::noiseBytes(int count) const {
    // A fixed sequence that never repeats a byte at once; a refused byte is changed in its
    // lowest bit or left out.
    QByteArray bytes;
    // Byte i is (37*i + 11) mod 256: 11, 48, 85, 122, and so on. The limit of count*4 attempts
    // means many refused bytes can give fewer than count.
    for (int i = 0; bytes.size() < count && i < count * 4; ++i) {
        auto b = static_cast<unsigned char>((i * 37 + 11) & 0xFF);
        if (!noiseMayHold(b)) {
            b ^= 0x01;
        }
        if (noiseMayHold(b)) {
            bytes += static_cast<char>(b);
        }
    }
    return bytes;
}

Device::Sent Device::sendFrame(const QByteArray& frame, bool checked, int64_t delayUsec,
                               uint64_t tag) {
    // The caller holds the device's lock. The frame is dropped after a hang-up, while one is
    // pending, during silence, or over the queue cap. A spoilt check applies only to checked
    // frames. A pending noise prefix goes in front of the whole frame once. delayUsec holds the
    // frame back, and a nonzero tag leads to written().
    Sent sent;
    const int64_t now = nowUsec();
    if (m_hungUp || m_hangUpAsked || now < m_silentUntil || m_queued > MaxQueued) {
        sent.dropped = true;
        return sent;
    }
    QByteArray bytes = frame;
    if (checked && m_badChecks > 0) {
        --m_badChecks;
        bytes = spoilCheck(bytes);
        sent.badCheck = true;
    }
    if (!m_prefix.isEmpty()) {
        bytes.prepend(m_prefix);
        m_prefix.clear();
        sent.noise = true;
    }
    m_out.push_back({bytes, now + delayUsec, tag});
    m_queued += bytes.size();
    if (std::this_thread::get_id() != m_thread.get_id()) {
        wake(); // sent from a control command: the thread may be asleep in poll
    }
    return sent;
}

void Device::closeStream() {
    // A client accepted on a listening socket is always the device's to close.
    if (m_fd >= 0 && (m_owned || m_listen >= 0)) {
        ::close(m_fd);
    }
    m_fd = -1;
    if (m_listen >= 0) {
        ::close(m_listen);
        m_listen = -1;
    }
    m_out.clear();
    m_queued = 0;
}

void Device::dropClient() {
    ::close(m_fd);
    m_fd = -1;
    m_out.clear();
    m_queued = 0;
    disconnected();
}

// Writes what is due, in order, as far as the stream takes it.
void Device::flush(std::unique_lock<std::mutex>& lock) {
    while (!m_out.empty() && m_fd >= 0) {
        Out& out = m_out.front();
        // Trickle sends one byte per period: trickle 5 gives one byte each 5000 µs, so a 100-byte
        // frame takes about half a second.
        if (m_trickleUsec > 0) {
            out.due = std::max(out.due, m_trickleNext);
        }
        if (out.due > nowUsec()) {
            return;
        }
        const size_t size = m_trickleUsec > 0 ? 1 : static_cast<size_t>(out.bytes.size());
        // A client that went away must not end the process with SIGPIPE.
        const ssize_t n = m_listen >= 0 ? ::send(m_fd, out.bytes.constData(), size, MSG_NOSIGNAL)
                                        : ::write(m_fd, out.bytes.constData(), size);
        if (n > 0 && m_trickleUsec > 0) {
            m_trickleNext = nowUsec() + m_trickleUsec;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        // A zero return or a hard error: a socket client is taken as gone, while a pseudo-terminal
        // keeps its queue.
        if (n <= 0) {
            if (m_listen >= 0) {
                dropClient(); // the client is gone
            }
            return; // a pseudo-terminal nobody reads: try again later
        }
        m_queued -= static_cast<int>(n);
        // A partial write keeps the rest at the front, so byte order is preserved.
        if (n < out.bytes.size()) {
            out.bytes.remove(0, static_cast<int>(n));
            continue;
        }
        const uint64_t tag = out.tag;
        m_out.pop_front();
        if (tag != 0) {
            const int64_t at = nowUsec();
            // The lock is released around written(), so the hook may call methods that take it.
            lock.unlock();
            written(tag, at);
            lock.lock();
        }
    }
}

void Device::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_running) {
        // Completes a hang-up asked from another thread, then releases the waiting caller.
        if (m_hangUpAsked && !m_hungUp) {
            closeStream();
            m_hungUp = true;
            closed();
            m_changed.notify_all();
        }
        flush(lock);
        int64_t now = nowUsec();
        int64_t next = now + MaxWaitUsec;
        // tick() is asked only when nothing is queued, so frames never pile up on a stream that is
        // not draining.
        if (m_fd >= 0 && m_out.empty()) {
            const int64_t wanted = tick(now);
            const bool idle = m_out.empty();
            flush(lock);
            now = nowUsec();
            // If tick() asks for a past time but queued nothing, the next wake is at least 1 ms
            // away instead of at once.
            if (wanted >= 0) {
                // Something due now that sent nothing must not spin the thread.
                next = std::min(next, idle ? std::max(wanted, now + 1000) : wanted);
            }
        }
        bool waitToWrite = false;
        if (!m_out.empty() && m_fd >= 0) {
            if (m_out.front().due <= now) {
                waitToWrite = true;
            } else {
                next = std::min(next, m_out.front().due);
            }
        }
        pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {-1, 0, 0}};
        // Accepts only when no client is connected, so one client is served at a time.
        const bool listening = m_fd < 0 && m_listen >= 0 && !m_hungUp;
        if (m_fd >= 0) {
            const short in = m_stopReading ? 0 : POLLIN;
            fds[1] = {m_fd, static_cast<short>(in | (waitToWrite ? POLLOUT : 0)), 0};
        } else if (listening) {
            fds[1] = {m_listen, POLLIN, 0};
        }
        // Rounds up to whole milliseconds: 1500 µs gives 2 ms, and a time already passed gives 0.
        const int timeout = static_cast<int>(std::max<int64_t>(0, (next - now + 999) / 1000));
        const bool pty = m_listen < 0;
        lock.unlock();
        ::poll(fds, 2, timeout);
        lock.lock();
        // Nobody holds the terminal's other side open: poll returns at once and reads fail,
        // so the thread paces itself.
        bool pace = pty && fds[1].fd >= 0 && (fds[1].revents & (POLLHUP | POLLERR)) &&
                    !(fds[1].revents & (POLLIN | POLLOUT));
        // Drains the pipe so that the next poll blocks again.
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(m_wake[0], drain, sizeof drain) > 0) {
            }
        }
        // After stop or a requested hang-up, the top of the loop takes over.
        if (!m_running || m_hangUpAsked) {
            continue;
        }
        if (listening && (fds[1].revents & POLLIN)) {
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client >= 0) {
                // A device sends each frame as it is made: no waiting to fill a segment.
                const int one = 1;
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                m_fd = client;
                connected();
                m_changed.notify_all();
            }
            // Starts over so the new client is polled with a fresh schedule.
            continue;
        }
        if (m_fd >= 0 && fds[1].fd == m_fd && !m_stopReading &&
            (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[4096];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0) {
                received(QByteArray(buffer, static_cast<int>(n)));
                m_changed.notify_all();
            } else if (!pty && (n == 0 || (errno != EAGAIN && errno != EINTR))) {
                dropClient();
                m_changed.notify_all();
            } else if (pty && n < 0 && errno == EIO) {
                pace = true;
            }
        }
        if (pace) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lock.lock();
        }
    }
}

} // namespace sim
