#pragma once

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

// Reads frames from the line. Framing, checksum and tag failures are logged as "Error: ..." and
// give an empty list; the next parse() hunts for a new start byte.
class Parser {
public:
    // Reads like SerialPort::read: the bytes wanted, fewer after a time-out, -1 on failure.
    using ReadFunction = std::function<int(unsigned char* buffer, unsigned int count)>;

    Parser(zel::serialport::SerialPort* port, const Com* com);
    Parser(ReadFunction read, const Com* com);

    // The top-level tags of one frame; empty when no valid frame was read.
    tag::TagList parse();

    QByteArray read_unmangled(int n) const;
    unsigned short readUInt16() const;
    unsigned short calculate_checksum(const QByteArray& body) const;

    // Frames with a longer body are refused before any of it is read.
    static constexpr int maxBodyLength = 2048;
    // Bytes skipped while hunting for a start byte before the read gives up.
    static constexpr int maxSkippedBytes = 4096;

private:
    unsigned char readByte() const;
    tag::TagList readFrame();

    ReadFunction _read;
    const Com* _com;
};

} // namespace nstar2
} // namespace zel
