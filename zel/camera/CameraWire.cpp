/*
 * Encodes and decodes the camera byte stream. Each encoder builds the 8-byte header with the body
 * length and appends the fields little endian. Reader keeps the received bytes in one buffer, with
 * an offset to the first unconsumed byte. next() checks a message's header and declared length as
 * soon as the 8 header bytes are in, before waiting for the body, then decodes the whole message
 * into a fresh Message. Any check that fails puts the Reader into a lasting failed state.
 */
#include "zel/camera/CameraWire.h"

namespace zel::camera::wire {

namespace {

// Least significant byte first: 0x01020304 is appended as 04 03 02 01.
void put32(QByteArray& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.append(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put64(QByteArray& out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v));
    put32(out, static_cast<uint32_t>(v >> 32));
}

// The inverse of put32. It reads p[3] down to p[0], so p must have four readable bytes.
uint32_t get32(const char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

uint64_t get64(const char* p) {
    // The low word comes first, matching put64.
    return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

QByteArray header(Kind kind, uint32_t length) {
    QByteArray out;
    out.reserve(HeaderSize);
    out.append('Z');
    out.append('C');
    out.append(static_cast<char>(kind));
    out.append('\0');
    put32(out, length);
    return out;
}

} // namespace

QByteArray encodeOpen(uint32_t width, uint32_t height, uint32_t format, uint32_t fps) {
    // The body is four u32 fields, so 16 bytes.
    QByteArray out = header(Kind::Open, 16);
    put32(out, width);
    put32(out, height);
    put32(out, format);
    put32(out, fps);
    return out;
}

QByteArray encodeOpened() {
    return header(Kind::Opened, 0);
}

QByteArray encodeError(uint32_t errorKind, const QString& text) {
    const QByteArray utf8 = text.toUtf8().left(static_cast<int>(MaxText));
    // The text is cut to MaxText UTF-8 bytes, so the declared length stays within the 4..4+MaxText
    // range that Reader accepts. For example, "Busy" gives length 8.
    QByteArray out = header(Kind::Error, 4 + static_cast<uint32_t>(utf8.size()));
    put32(out, errorKind);
    out.append(utf8);
    return out;
}

QByteArray encodeFrameHeader(uint32_t width, uint32_t height, uint32_t stride, uint32_t format,
                             uint64_t number, uint32_t pixelBytes) {
    // The length counts the 24 field bytes plus pixelBytes, but only the fields are returned. The
    // caller must send exactly pixelBytes more bytes right after, or the next header is read from
    // pixel data.
    QByteArray out = header(Kind::Frame, FrameHeaderSize + pixelBytes);
    put32(out, width);
    put32(out, height);
    put32(out, stride);
    put32(out, format);
    put64(out, number);
    return out;
}

void Reader::append(const char* data, int size) {
    // After a failure the stream is unusable, so further input is dropped rather than buffered.
    if (failed() || size <= 0)
        return;
    // When everything is consumed, the space is reclaimed before new bytes arrive.
    if (m_offset > 0 && m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
    m_buffer.append(data, size);
}

bool Reader::fail(const QString& why) {
    // failed() tests that this text is non-empty, so every reason passed here must be non-empty.
    m_error = why;
    m_buffer.clear();
    m_offset = 0;
    return false;
}

bool Reader::next(Message& out) {
    if (failed())
        return false;
    const int available = m_buffer.size() - m_offset;
    // Fewer than 8 bytes: nothing can be judged yet, so this is not a failure.
    if (available < HeaderSize)
        return false;
    const char* h = m_buffer.constData() + m_offset;
    if (h[0] != 'Z' || h[1] != 'C' || h[3] != 0)
        return fail(QStringLiteral("no message header"));
    const uint32_t length = get32(h + 4);
    const auto kind = static_cast<Kind>(static_cast<unsigned char>(h[2]));
    // The length is validated per kind before the body is awaited. A declared length over MaxBody
    // therefore fails at once instead of making the Reader buffer up to 4 GiB.
    switch (kind) {
    case Kind::Open:
        if (length != 16)
            return fail(QStringLiteral("open request of %1 bytes").arg(length));
        break;
    case Kind::Opened:
        if (length != 0)
            return fail(QStringLiteral("open reply of %1 bytes").arg(length));
        break;
    case Kind::Error:
        if (length < 4 || length > 4 + MaxText)
            return fail(QStringLiteral("error report of %1 bytes").arg(length));
        break;
    case Kind::Frame:
        if (length < FrameHeaderSize || length > MaxBody)
            return fail(QStringLiteral("frame of %1 bytes").arg(length));
        break;
    default:
        return fail(QStringLiteral("unknown message kind %1").arg(static_cast<int>(h[2])));
    }
    // The sum is done in 64 bits so it cannot wrap.
    if (static_cast<uint64_t>(available) < HeaderSize + static_cast<uint64_t>(length))
        return false;

    const char* body = h + HeaderSize;
    // Resetting clears fields left over from an earlier message of another kind.
    out = Message();
    out.kind = kind;
    switch (kind) {
    case Kind::Open:
        out.width = get32(body);
        out.height = get32(body + 4);
        out.format = get32(body + 8);
        out.fps = get32(body + 12);
        break;
    case Kind::Opened:
        break;
    case Kind::Error:
        out.errorKind = get32(body);
        out.text = QString::fromUtf8(body + 4, static_cast<int>(length - 4));
        break;
    case Kind::Frame:
        out.width = get32(body);
        out.height = get32(body + 4);
        out.stride = get32(body + 8);
        out.format = get32(body + 12);
        out.number = get64(body + 16);
        // The pixel bytes are copied out of the buffer, so the Message stays valid after the
        // buffer is compacted or cleared.
        out.pixels = QByteArray(body + FrameHeaderSize, static_cast<int>(length - FrameHeaderSize));
        break;
    }
    m_offset += HeaderSize + static_cast<int>(length);
    if (m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    } else if (m_offset > (1 << 20)) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    return true;
}

} // namespace zel::camera::wire
