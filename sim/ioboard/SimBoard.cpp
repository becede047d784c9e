#include "SimBoard.h"

#include "zel/valdrimo3/serialio/utils.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace sim::ioboard {

namespace sio = zel::valdrimo3::serialio;

namespace {

enum class Scan { NeedMore, Frame, Bad };

// Takes the next request frame off the front of buf. Bytes before a head are dropped;
// a broken frame is dropped up to the point where it broke (a head inside it is kept).
Scan takeFrame(QByteArray& buf, QByteArray* body, QString* error) {
    const int head = buf.indexOf(static_cast<char>(sio::FrameHead));
    if (head < 0) {
        buf.clear();
        return Scan::NeedMore;
    }
    buf.remove(0, head);
    QByteArray out;
    bool escaped = false;
    int length = -1;
    for (int i = 1; i < buf.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(buf.at(i));
        if (b == sio::FrameHead) {
            *error = QStringLiteral("head inside frame");
            buf.remove(0, i);
            return Scan::Bad;
        }
        if (escaped) {
            escaped = false;
            if (b != (sio::FrameHead ^ sio::FrameEscapeXor) &&
                b != (sio::FrameEscape ^ sio::FrameEscapeXor)) {
                *error = QStringLiteral("bad escape");
                buf.remove(0, i + 1);
                return Scan::Bad;
            }
            out.append(static_cast<char>(b ^ sio::FrameEscapeXor));
        } else if (b == sio::FrameEscape) {
            escaped = true;
            continue;
        } else {
            out.append(static_cast<char>(b));
        }
        if (length < 0 && out.size() == 2) {
            length = sio::decodeUInt16(out.constData());
            if (length > sio::MaxBodyLength) {
                *error = QStringLiteral("length %1 too large").arg(length);
                buf.remove(0, i + 1);
                return Scan::Bad;
            }
        }
        if (length >= 0 && out.size() == length + 4) {
            buf.remove(0, i + 1);
            const unsigned short sum = sio::decodeUInt16(out.constData() + length + 2);
            out.chop(2);
            if (sum != sio::calculate_checksum(out)) {
                *error = QStringLiteral("checksum mismatch");
                return Scan::Bad;
            }
            *body = out.mid(2, length);
            return Scan::Frame;
        }
    }
    return Scan::NeedMore;
}

// The frame with a checksum that does not match: its last byte changed to another byte
// that needs no escape (an escaped pair becomes a single plain byte).
QByteArray spoilChecksum(QByteArray frame) {
    const int last = frame.size() - 1;
    if (frame.size() >= 2 && static_cast<unsigned char>(frame.at(last - 1)) == sio::FrameEscape) {
        frame.chop(2);
        frame.append('\0');
        return frame;
    }
    unsigned char b = static_cast<unsigned char>(frame.at(last)) ^ 0x01;
    if (b == sio::FrameHead || b == sio::FrameEscape) {
        b ^= 0x03;
    }
    frame[last] = static_cast<char>(b);
    return frame;
}

} // namespace

SimBoard::SimBoard() = default;

SimBoard::~SimBoard() {
    stop();
}

int64_t SimBoard::nowUsec() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool SimBoard::start(const Options& options, QString* error) {
    m_options = options;
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        *error = QStringLiteral("cannot open a pseudo-terminal: %1").arg(strerror(errno));
        return false;
    }
    char name[128];
    if (ptsname_r(m_master, name, sizeof(name)) != 0) {
        *error = QStringLiteral("ptsname failed");
        return false;
    }
    m_slavePath = QString::fromLocal8Bit(name);
    // Our own slave descriptor keeps the line up between the link's opens; raw, so that
    // nothing is echoed or translated before the link sets the line up itself.
    m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slave < 0) {
        *error = QStringLiteral("cannot open %1").arg(m_slavePath);
        return false;
    }
    termios tio;
    tcgetattr(m_slave, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    tcsetattr(m_slave, TCSANOW, &tio);
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);

    if (!options.logPath.isEmpty()) {
        m_logFile = std::fopen(QFile::encodeName(options.logPath).constData(), "we");
        if (!m_logFile) {
            *error = QStringLiteral("cannot write %1").arg(options.logPath);
            return false;
        }
    }
    if (!options.byIdFolder.isEmpty()) {
        m_linkPath = options.byIdFolder + QStringLiteral("/usb-ZEL_GmbH_Valdrimo_3_") +
                     options.serial + QStringLiteral("-if00");
        QFile::remove(m_linkPath);
        if (!QFile::link(m_slavePath, m_linkPath)) {
            *error = QStringLiteral("cannot make the link %1").arg(m_linkPath);
            return false;
        }
    }
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = QStringLiteral("pipe failed");
        return false;
    }
    m_running = true;
    m_thread = std::thread(&SimBoard::run, this);
    return true;
}

void SimBoard::stop() {
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_running = false;
        }
        const char c = 'q';
        (void)!::write(m_wake[1], &c, 1);
        m_thread.join();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    hangupLocked();
    for (int& fd : m_wake) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (m_logFile) {
        std::fclose(m_logFile);
        m_logFile = nullptr;
    }
}

void SimBoard::hangupLocked() {
    if (m_master >= 0) {
        ::close(m_master);
        m_master = -1;
    }
    if (m_slave >= 0) {
        ::close(m_slave);
        m_slave = -1;
    }
    if (!m_linkPath.isEmpty()) {
        QFile::remove(m_linkPath);
    }
}

void SimBoard::setLogCallback(std::function<void(const QString&)> cb) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logCb = std::move(cb);
}

void SimBoard::log(const QString& text) {
    const QString line = QStringLiteral("%1 %2").arg(nowUsec()).arg(text);
    if (m_logFile) {
        std::fprintf(m_logFile, "%s\n", line.toUtf8().constData());
        std::fflush(m_logFile);
    }
    if (m_logCb) {
        m_logCb(line);
    }
}

QList<SimBoard::Frame> SimBoard::frames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

bool SimBoard::waitForFrames(int n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_frameAdded.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return m_frames.size() >= n; });
}

QString SimBoard::command(const QString& line) {
    QStringList words = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (!words.isEmpty() && words.first() == QLatin1String("set")) {
        words.removeFirst();
    }
    if (words.isEmpty()) {
        return QStringLiteral("error: empty command");
    }
    const QString name = words.first();
    const int value = words.size() > 1 ? words.at(1).toInt() : -1;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (name == QLatin1String("state")) {
        return QStringLiteral("ok ") + m_board.state();
    }
    if (name == QLatin1String("frames")) {
        return QStringLiteral("ok %1").arg(m_frames.size());
    }
    if (name == QLatin1String("noise")) {
        m_noise = value > 0 ? value : 16;
    } else if (name == QLatin1String("badsum")) {
        m_badSum = true;
    } else if (name == QLatin1String("rawhead")) {
        m_rawHead = true;
    } else if (name == QLatin1String("unknowntag")) {
        m_unknownTag = true;
    } else if (name == QLatin1String("badlength")) {
        m_badLength = true;
    } else if (name == QLatin1String("cut")) {
        m_cut = true;
    } else if (name == QLatin1String("silence") && value >= 0) {
        m_silentUntil = nowUsec() + int64_t(value) * 1000;
    } else if (name == QLatin1String("slow") && value >= 0) {
        m_slowUsec = int64_t(value) * 1000;
    } else if (name == QLatin1String("hangup")) {
        // The board's thread closes the line itself: a descriptor closed while another
        // thread polls it stays open until that poll returns.
        m_hungUp = true;
        log(QStringLiteral("hangup"));
        if (m_running) {
            const char c = 'h';
            (void)!::write(m_wake[1], &c, 1);
            m_frameAdded.wait(lock, [&] { return m_master < 0; });
        } else {
            hangupLocked();
        }
        return QStringLiteral("ok");
    } else {
        const QString error = m_board.set(words);
        if (!error.isEmpty()) {
            return QStringLiteral("error: ") + error;
        }
        return QStringLiteral("ok");
    }
    log(QStringLiteral("fault ") + words.join(QLatin1Char(' ')));
    return QStringLiteral("ok");
}

void SimBoard::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_running) {
        int timeout = -1;
        if (!m_pending.empty()) {
            const int64_t wait = m_pending.front().due - nowUsec();
            timeout = wait <= 0 ? 0 : static_cast<int>((wait + 999) / 1000);
        }
        pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_master, POLLIN, 0}};
        const int nfds = m_master >= 0 ? 2 : 1;
        lock.unlock();
        ::poll(fds, nfds, timeout);
        lock.lock();
        if (fds[0].revents) {
            char drain[64];
            while (::read(m_wake[0], drain, sizeof(drain)) > 0) {
            }
        }
        if (m_hungUp && m_master >= 0) {
            hangupLocked();
            m_frameAdded.notify_all();
            continue;
        }
        if (nfds == 2 && m_master >= 0 && (fds[1].revents & POLLIN)) {
            char buf[4096];
            const ssize_t n = ::read(m_master, buf, sizeof(buf));
            if (n > 0) {
                received(QByteArray(buf, static_cast<int>(n)));
            }
        }
        const int64_t now = nowUsec();
        while (!m_pending.empty() && m_pending.front().due <= now) {
            send(m_pending.front().bytes);
            m_pending.pop_front();
        }
    }
}

void SimBoard::received(const QByteArray& bytes) {
    m_rx += bytes;
    for (;;) {
        QByteArray body;
        QString error;
        const Scan scan = takeFrame(m_rx, &body, &error);
        if (scan == Scan::NeedMore) {
            return;
        }
        if (scan == Scan::Bad) {
            log(QStringLiteral("rx-error ") + error);
            continue;
        }
        answer(body, nowUsec());
    }
}

void SimBoard::answer(const QByteArray& body, int64_t now) {
    QString summary;
    QByteArray reply = m_board.handle(body, now / 1e6, &summary);
    m_frames.append({now, body, summary});
    m_frameAdded.notify_all();
    const int seq = m_frames.size();
    const bool silent = now < m_silentUntil;
    log(QStringLiteral("rx %1 len %2 %3%4")
            .arg(seq)
            .arg(body.size())
            .arg(summary, silent ? QStringLiteral(" (silent)") : QString()));
    if (silent || m_hungUp) {
        return;
    }

    QStringList faults;
    if (m_badLength) {
        // A bumper reply two bytes long where one is the rule.
        reply.prepend(QByteArray("\x25\x02\x00\x00", 4));
        faults << QStringLiteral("badlength");
        m_badLength = false;
    }
    if (m_unknownTag) {
        reply.append(QByteArray("\xC8\x00", 2));
        faults << QStringLiteral("unknowntag");
        m_unknownTag = false;
    }
    QByteArray frame = sio::makeFrame(reply);
    if (m_badSum) {
        frame = spoilChecksum(frame);
        faults << QStringLiteral("badsum");
        m_badSum = false;
    }
    if (m_rawHead) {
        // The start of the frame, broken off by the head of the whole frame again.
        frame.prepend(frame.left(std::max(4, frame.size() / 2)));
        faults << QStringLiteral("rawhead");
        m_rawHead = false;
    }
    if (m_cut) {
        frame.truncate(std::max(4, frame.size() / 2));
        faults << QStringLiteral("cut");
        m_cut = false;
    }
    if (m_noise > 0) {
        static std::mt19937 random(12345);
        QByteArray noise;
        while (noise.size() < m_noise) {
            const char c = static_cast<char>(random() & 0xFF);
            if (static_cast<unsigned char>(c) != sio::FrameHead) {
                noise.append(c);
            }
        }
        frame.prepend(noise);
        faults << QStringLiteral("noise");
        m_noise = 0;
    }
    ++m_txCount;
    log(QStringLiteral("tx %1 len %2%3")
            .arg(m_txCount)
            .arg(reply.size())
            .arg(faults.isEmpty() ? QString() : QStringLiteral(" ") + faults.join(' ')));
    m_pending.push_back({now + m_slowUsec, frame});
    if (m_slowUsec == 0 && m_pending.size() == 1) {
        send(m_pending.back().bytes);
        m_pending.pop_back();
    }
}

void SimBoard::send(const QByteArray& bytes) {
    if (m_master < 0) {
        return;
    }
    int offset = 0;
    const int64_t deadline = nowUsec() + 200000;
    while (offset < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.constData() + offset, bytes.size() - offset);
        if (n > 0) {
            offset += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        }
        if (nowUsec() > deadline) {
            break;
        }
        pollfd out = {m_master, POLLOUT, 0};
        ::poll(&out, 1, 10);
    }
    if (offset < bytes.size()) {
        log(QStringLiteral("tx-error %1 of %2 bytes written").arg(offset).arg(bytes.size()));
    }
}

} // namespace sim::ioboard
