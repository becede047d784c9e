/*
 * Serves a simulated camera on a Unix stream socket through the shared device base. received()
 * decodes requests, and an Open with a usable size, RGB8 format and rate starts streaming; tick()
 * then emits one test-pattern frame each period. The fault setters change counters and flags under
 * mutex(). Received data and ticks are handled on the device thread. disconnected() resets the
 * per-client state, and closed() also removes the socket file. Each frame is tagged with its
 * number + 1, so written() can log when its last byte left.
 */
#include "sim/camera/CameraSim.h"

#include "zel/camera/Camera.h"

#include <algorithm>
#include <unistd.h>

namespace simcamera {

namespace wire = zel::camera::wire;
using zel::camera::ErrorKind;

namespace {
constexpr uint32_t MaxSide = 4096;
constexpr uint32_t MaxFps = 90;
} // namespace

// The path is kept so that the destructor and closed() can unlink the socket file.
bool Camera::listen(const QString& path, QString* error) {
    m_path = path;
    return listenUnix(path, error);
}

Camera::~Camera() {
    stop();
    if (!m_path.isEmpty())
        ::unlink(m_path.toLocal8Bit().constData());
}

void Camera::setBusy(bool busy) {
    std::lock_guard<std::mutex> lock(mutex());
    m_busy = busy;
}

void Camera::setStalled(bool stalled) {
    std::lock_guard<std::mutex> lock(mutex());
    m_stalled = stalled;
    // Setting the due time to now makes a resumed stream send its next frame at once rather than a
    // late burst.
    m_due = sim::nowUsec();
    notify();
}

void Camera::badSize(int count) {
    std::lock_guard<std::mutex> lock(mutex());
    // Counts add up: badSize(2) followed by badSize(3) spoils the next five frames.
    m_badSize += count;
}

void Camera::badStride(int count) {
    std::lock_guard<std::mutex> lock(mutex());
    m_badStride += count;
}

void Camera::badFormat(int count) {
    std::lock_guard<std::mutex> lock(mutex());
    m_badFormat += count;
}

void Camera::setBusyText(const QString& text) {
    std::lock_guard<std::mutex> lock(mutex());
    m_busyText = text;
}

Camera::Stats Camera::stats() const {
    std::lock_guard<std::mutex> lock(mutex());
    return m_stats;
}

// Example: for frame 70 the shift is 70, and at height 480 the bar starts at row (70*4) % 480 =
// 280, so rows 280 to 287 are white. Pixels are three bytes (R, G, B), and out must hold height
// rows of stride bytes, each at least 3*width. The unsigned char casts wrap values modulo 256.
void Camera::pattern(uint64_t number, int width, int height, int stride, char* out) {
    // Diagonal colour bands that move a few pixels a frame, and a bright bar that sweeps down.
    const int shift = static_cast<int>(number % 256);
    const int bar = height > 0 ? static_cast<int>((number * 4) % static_cast<uint64_t>(height)) : 0;
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<unsigned char*>(out + static_cast<ptrdiff_t>(y) * stride);
        const bool inBar = y >= bar && y < bar + 8;
        for (int x = 0; x < width; ++x) {
            unsigned char* p = row + 3 * x;
            p[0] = inBar ? 255 : static_cast<unsigned char>(x + shift * 4);
            p[1] = inBar ? 255 : static_cast<unsigned char>(y + shift * 2);
            p[2] = inBar ? 255 : static_cast<unsigned char>((x + y) / 2 + shift);
        }
    }
}

// The kind argument is not used. The error is sent unchecked, so badcheck faults never spoil it.
void Camera::refuse(wire::Kind, uint32_t errorKind, const QString& text) {
    ++m_stats.refused;
    log().write(QStringLiteral("refused %1").arg(text));
    sendFrame(wire::encodeError(errorKind, text), false);
}

void Camera::received(const QByteArray& bytes) {
    m_reader.append(bytes);
    wire::Message message;
    while (m_reader.next(message)) {
        if (message.kind != wire::Kind::Open) {
            refuse(message.kind, static_cast<uint32_t>(ErrorKind::WrongApiCallSequence),
                   QStringLiteral("Unexpected message"));
            continue;
        }
        log().write(QStringLiteral("open %1x%2 format %3 fps %4")
                        .arg(message.width)
                        .arg(message.height)
                        .arg(message.format)
                        .arg(message.fps));
        // Checks run in order: a second open while streaming is refused as out of sequence even
        // when busy, and a busy camera refuses even a valid open.
        if (m_stats.streaming) {
            refuse(message.kind, static_cast<uint32_t>(ErrorKind::WrongApiCallSequence),
                   QStringLiteral("Device already streaming"));
        } else if (m_busy) {
            refuse(message.kind, static_cast<uint32_t>(ErrorKind::Backend), m_busyText);
        } else if (message.width == 0 || message.height == 0 || message.width > MaxSide ||
                   message.height > MaxSide || message.format != wire::FormatRgb8 ||
                   message.fps == 0 || message.fps > MaxFps) {
            refuse(message.kind, static_cast<uint32_t>(ErrorKind::Unknown),
                   QStringLiteral("Couldn't resolve requests"));
        } else {
            ++m_stats.opens;
            m_stats.streaming = true;
            m_width = message.width;
            m_height = message.height;
            // Integer division: 30 fps gives a period of 33333 µs, and 90 fps gives 11111 µs.
            m_periodUsec = 1000000 / message.fps;
            m_due = sim::nowUsec();
            sendFrame(wire::encodeOpened(), false);
        }
    }
    // After a decoding failure the reader is replaced, which drops whatever was buffered, so the
    // next request is decoded from a clean start.
    if (m_reader.failed()) {
        log().write(QStringLiteral("bad request: %1").arg(m_reader.error()));
        m_reader = wire::Reader();
    }
}

// Returns -1 (nothing scheduled) while not streaming or while stalled; otherwise it returns the
// time the next frame is due.
int64_t Camera::tick(int64_t now) {
    if (!m_stats.streaming || m_stalled)
        return -1;
    if (now < m_due)
        return m_due;
    uint32_t width = m_width;
    uint32_t stride = m_width * 3;
    // Only one size fault applies per frame, and badSize goes first, so pending badStride frames
    // wait. At width 640, a bad size gives width 320 and stride 960, and a bad stride gives stride
    // 1917 at width 640.
    if (m_badSize > 0) {
        --m_badSize;
        width = std::max<uint32_t>(1, m_width / 2);
        stride = width * 3;
    } else if (m_badStride > 0) {
        --m_badStride;
        stride = m_width * 3 - 3;
    }
    uint32_t format = wire::FormatRgb8;
    if (m_badFormat > 0) {
        --m_badFormat;
        format = wire::FormatRgb8 + 1;
    }
    // The payload follows the stride actually sent: a normal 640x480 frame is 921600 bytes.
    const uint32_t bytes = stride * m_height;
    QByteArray frame = wire::encodeFrameHeader(width, m_height, stride, format, m_number, bytes);
    const int head = frame.size();
    frame.resize(head + static_cast<int>(bytes));
    if (format == wire::FormatRgb8) {
        // A short stride caps the pattern at stride/3 pixels a row, so rows never overrun: stride
        // 1917 draws 639 pixels.
        pattern(m_number, static_cast<int>(std::min(width, stride / 3)), static_cast<int>(m_height),
                static_cast<int>(stride), frame.data() + head);
    } else {
        std::fill(frame.begin() + head, frame.end(), '\0'); // shown as RGB: black
    }
    // The tag is never 0, because 0 means no written() callback. A dropped frame still uses up its
    // number, so the numbers show the gap.
    const Sent sent = sendFrame(frame, false, 0, m_number + 1);
    if (!sent.dropped)
        ++m_stats.frames;
    ++m_number;
    // A reader that fell behind gets the next frame a period after this one, not a burst.
    m_due = std::max(m_due + m_periodUsec, now);
    return m_due;
}

void Camera::written(uint64_t tag, int64_t usec) {
    // tag: the frame's number + 1. The time is when its last byte was handed to the reader.
    log().write(QStringLiteral("frame %1 written %2").arg(tag - 1).arg(usec));
}

// A close is counted only if the client was streaming. Clearing the flag means the next client
// must open again, and the new reader discards any partial request.
void Camera::disconnected() {
    if (m_stats.streaming) {
        ++m_stats.closes;
        log().write(QStringLiteral("close"));
    }
    m_stats.streaming = false;
    m_reader = wire::Reader();
}

// After a hang-up the socket file is also removed, so clients can no longer connect by path.
void Camera::closed() {
    disconnected();
    if (!m_path.isEmpty())
        ::unlink(m_path.toLocal8Bit().constData());
}

} // namespace simcamera
