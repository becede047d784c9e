#pragma once
// The IO board's frames taken out of a byte stream, without I/O: append what was read, take the
// next frame. The link's Parser reads the port through it, the simulated board reads the host's
// requests with it, and the fuzzer drives it directly.
//
// Frame, both directions: head 0xAA, then escaped: length (u16, little-endian, body bytes before
// escaping), body, checksum (u16, little-endian; the length bytes plus the body plus the checksum
// sum to 0 modulo 65536). An escaped byte is 0x55 followed by the byte XOR 0x20; only 0xAA and
// 0x55 are escaped.
//
// Bytes before a head are dropped (the hunt). A broken frame is dropped up to where it broke and
// the stream is read on; the reader never stays in error:
//  - a raw head inside a frame (also right after an escape byte): the head is kept and starts the
//    next hunt;
//  - an escape byte before a byte that no escape gives: dropped with that byte;
//  - a length above MaxBodyLength (none, while that is the field's largest): dropped after
//    the length;
//  - a checksum that does not match: dropped whole.
// With a repeat limit, a hunt in which more than that many bytes have each equalled the byte
// before them (the first compared with 0) gives up at its next byte, which is dropped, head or
// not. Every result but NeedMore ends the hunt; the next next() starts a new one.
//
// Not thread-safe: one owner appends and takes.

#include "zel/valdrimo3/serialio/LinkError.h"
#include "zel/valdrimo3/serialio/utils.h"

#include <QByteArray>
#include <QString>

namespace zel::valdrimo3::serialio {

class FrameReader {
public:
    enum class Result { Frame, NeedMore, Error, GaveUp };
    enum class Error { None, HeadInFrame, BadEscape, TooLong, Checksum };

    static constexpr int NoRepeatLimit = -1;

    explicit FrameReader(int maxRepeats = NoRepeatLimit);

    void append(const char* data, int size);
    void append(const QByteArray& bytes) { append(bytes.constData(), bytes.size()); }
    // The next frame's body, checked, into body (its storage reused); or why the frame begun was
    // dropped.
    Result next(QByteArray& body);

    // The reason of the last Error, as the link reports it, and its text.
    Error error() const { return m_error; }
    LinkError lastError() const;
    QString errorString() const { return lastError().message(); }

    // The frame being read or the one the last result ended: its body length once read (-1
    // before), and what was read of it after the head, unescaped (length, body, checksum).
    int length() const { return m_length; }
    const QByteArray& unescaped() const { return m_frame; }

    // How many bytes a line may be asked for without reading past the frame being read: 1 while
    // hunting, else the frame's unescaped bytes still missing (each byte gives at most one).
    int wanted() const;
    // At most this many: a frame's bytes after the head, unescaped.
    static constexpr int MaxWanted = 2 + MaxBodyLength + 2;
    // The most the link's parser appends at once (it appends once all before is taken).
    static constexpr int ReadRoom = 4096;
    // Bytes appended but not yet looked at.
    int buffered() const { return m_buffer.size() - m_offset; }

    // The line failed: a frame begun is dropped and the next next() hunts afresh (a line that
    // only went quiet keeps it, as its rest may still come). Whether a frame had begun.
    bool cut();

private:
    void restart();
    Result end(Result result, Error error = Error::None);

    int m_maxRepeats;
    QByteArray m_buffer;
    int m_offset = 0;

    // The hunt.
    unsigned char m_previous = 0;
    int m_repeats = 0;
    // The frame.
    bool m_inFrame = false;
    bool m_escaped = false;
    int m_length = -1;
    QByteArray m_frame;
    // A result other than NeedMore was given: the next next() starts over.
    bool m_ended = false;
    Error m_error = Error::None;
    unsigned char m_badByte = 0;
};

} // namespace zel::valdrimo3::serialio
