#pragma once
// The byte stream between the camera layer and a simulated camera (sim/camera), carried on a
// Unix stream socket. No I/O here: bytes in, messages or an error text out; bytes out for each
// message. The layer, the simulator, the fuzzer and the tests all use this one codec.
//
// Every message is an 8-byte header and a body:
//   bytes 0..1  "ZC"
//   byte  2     kind
//   byte  3     0
//   bytes 4..7  body length N, little endian (N <= MaxBody)
// Kinds and bodies (integers little endian):
//   Open   (1, layer -> camera)  u32 width, u32 height, u32 format, u32 fps        (16 bytes)
//   Opened (2, camera -> layer)  nothing                                          (0 bytes)
//   Error  (3, camera -> layer)  u32 error kind (ErrorKind), the text in UTF-8    (4..4+MaxText)
//   Frame  (4, camera -> layer)  u32 width, u32 height, u32 stride, u32 format, u64 number,
//                                then the pixel bytes (the rest of the body)
// A body must have its kind's size exactly (Frame: at least its 24 header bytes); any other
// kind, a wrong header or a length over MaxBody is an error, and the stream is then unusable.
// The frame's fields are carried as the camera sends them: whether they match what was
// asked for is for the receiver to check.

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace zel::camera::wire {

enum class Kind : uint8_t { Open = 1, Opened = 2, Error = 3, Frame = 4 };

constexpr int HeaderSize = 8;
constexpr int FrameHeaderSize = 24;
constexpr uint32_t MaxText = 1024;
// A 4096 x 4096 RGB frame and its header.
constexpr uint32_t MaxBody = 4096u * 4096u * 3u + FrameHeaderSize;
constexpr uint32_t FormatRgb8 = 1;

struct Message {
    Kind kind = Kind::Opened;
    // Open and Frame
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = 0;
    // Open
    uint32_t fps = 0;
    // Frame
    uint32_t stride = 0;
    uint64_t number = 0;
    QByteArray pixels;
    // Error
    uint32_t errorKind = 0;
    QString text;
};

QByteArray encodeOpen(uint32_t width, uint32_t height, uint32_t format, uint32_t fps);
QByteArray encodeOpened();
QByteArray encodeError(uint32_t errorKind, const QString& text);
// The header of a Frame message whose pixel bytes (pixelBytes of them) follow it.
QByteArray encodeFrameHeader(uint32_t width, uint32_t height, uint32_t stride, uint32_t format,
                             uint64_t number, uint32_t pixelBytes);

// Takes the stream as it arrives, in pieces of any size. Once next() fails, it stays failed.
class Reader {
public:
    void append(const char* data, int size);
    void append(const QByteArray& bytes) { append(bytes.constData(), bytes.size()); }
    // The next whole message into out: true; false when none is complete yet or the stream
    // failed (failed() then tells, error() says why).
    bool next(Message& out);
    bool failed() const { return !m_error.isEmpty(); }
    const QString& error() const { return m_error; }
    // Bytes held for a message not yet complete.
    int pending() const { return m_buffer.size() - m_offset; }

private:
    bool fail(const QString& why);

    QByteArray m_buffer;
    int m_offset = 0;
    QString m_error;
};

} // namespace zel::camera::wire
