#pragma once

#include "zel/nstar2/FrameReader.h"
#include "zel/nstar2/Tag.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <functional>
#include <string>

namespace zel {
namespace serialport {
class SerialPort;
}
namespace nstar2 {

class Com;

// A framing failure; it abandons the frame being read.
class ParserException : public std::exception {
public:
    explicit ParserException(const QString& message) : _message(message.toUtf8().toStdString()) {}
    const char* what() const noexcept override { return _message.c_str(); }
    std::string getMessage() const { return _message; }

private:
    std::string _message;
};

// Reads frames from the line through a FrameReader, never past the frame being read. Framing,
// checksum, tag and port failures are logged as "Error: ..." and give an empty list; the bytes of
// the failed frame are lost and the next parse() hunts for a new start byte.
class Parser {
public:
    // Reads like SerialPort::read: the bytes wanted, fewer after a time-out, -1 on failure.
    using ReadFunction = std::function<int(unsigned char* buffer, unsigned int count)>;

    Parser(zel::serialport::SerialPort* port, const Com* com);
    Parser(ReadFunction read, const Com* com);

    // The top-level tags of one frame; empty when no valid frame was read.
    tag::TagList parse();

    // n unescaped bytes straight from the line (bytes the reader holds are not among them),
    // outside any frame; ParserException "Error reading 1 byte" when the line fails.
    QByteArray read_unmangled(int n) const;
    unsigned short readUInt16() const;
    unsigned short calculate_checksum(const QByteArray& body) const;

    static constexpr int maxBodyLength = FrameReader::maxBodyLength;
    static constexpr int maxSkippedBytes = FrameReader::maxSkippedBytes;

private:
    unsigned char readByte() const;
    // The next frame's body, reading the line while the reader needs more.
    QByteArray readFrame();

    ReadFunction _read;
    const Com* _com;
    FrameReader _reader;
};

} // namespace nstar2
} // namespace zel
