#pragma once
// The tag protocol's frames taken out of a byte stream, without I/O: append what was read, take
// the next frame. The Parser reads the sensor's line through it; the fuzzer drives it directly.
//
// Frame: start byte 0xAA, then escaped: length (u16, little-endian, body bytes before escaping),
// body, checksum (u16, little-endian, the negated byte sum of the length bytes and the body).
// Every 0x55 after the start byte is dropped and the byte after it taken XOR 0x20, whatever it
// is; a raw 0xAA inside a frame is an ordinary byte.
//
// Bytes before a start byte are skipped (the hunt). A hunt fails once more than 100 of its bytes
// have each equalled the byte before them (the first compared with 0): "Error reading 1 byte",
// and the byte after them is left for the next hunt. It fails as well after maxSkippedBytes bytes
// without a start byte. A length above maxBodyLength fails before the body is looked at; a
// checksum that does not match fails the whole frame. The reader never stays in error: every
// result but NeedMore ends the frame or hunt, and the next next() hunts afresh.
//
// Not thread-safe: one owner appends and takes.

#include <QByteArray>
#include <QString>

namespace zel {
namespace nstar2 {

// One escaped byte at a time: the unescaped byte, or nothing after an escape byte.
class Unescaper {
public:
    // Whether raw completed a byte (then in out).
    bool take(unsigned char raw, unsigned char& out);

private:
    bool m_escaped = false;
};

class FrameReader {
public:
    enum class Result { Frame, NeedMore, Error };

    // Frames with a longer body are refused before any of it is looked at.
    static constexpr int maxBodyLength = 2048;
    // Bytes skipped while hunting for a start byte before the hunt fails.
    static constexpr int maxSkippedBytes = 4096;

    void append(const char* data, int size);
    void append(const QByteArray& bytes) { append(bytes.constData(), bytes.size()); }
    // The next frame's body, checked; or why the hunt or the frame begun failed.
    Result next(QByteArray& body);
    QString errorString() const { return m_error; }
    bool checksumFailed() const { return m_checksumFailed; }

    // The frame being read or the one the last result ended: its body length once read (-1
    // before), and what was read of it after the start byte, unescaped (length, body, checksum).
    int length() const { return m_length; }
    const QByteArray& unescaped() const { return m_frame; }

    // How many bytes a line may be asked for without reading past the frame being read: 1 while
    // hunting, else the frame's unescaped bytes still missing (each byte gives at most one).
    int wanted() const;
    // Bytes appended but not yet looked at.
    int buffered() const { return m_buffer.size() - m_offset; }

    // The line failed or went quiet: the frame or hunt begun is dropped, the next next() hunts
    // afresh.
    void cut() { restart(); }

private:
    void restart();
    Result fail(const QString& error);

    QByteArray m_buffer;
    int m_offset = 0;

    unsigned char m_previous = 0;
    int m_repeats = 0;
    int m_skipped = 0;
    bool m_inFrame = false;
    Unescaper m_unescaper;
    int m_length = -1;
    QByteArray m_frame;
    bool m_ended = false;
    QString m_error;
    bool m_checksumFailed = false;
};

} // namespace nstar2
} // namespace zel
