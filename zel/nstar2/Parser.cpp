#include "zel/nstar2/Parser.h"

#include "zel/nstar2/Com.h"
#include "zel/nstar2/Convert.h"
#include "zel/nstar2/Producer.h"
#include "zel/serialport/SerialPort.h"

namespace zel {
namespace nstar2 {

namespace {
constexpr unsigned char startByte = 0xAA;
constexpr unsigned char escapeByte = 0x55;
} // namespace

Parser::Parser(zel::serialport::SerialPort* port, const Com* com)
    : _read(
          [port](unsigned char* buffer, unsigned int count) { return port->read(buffer, count); }),
      _com(com) {}

Parser::Parser(ReadFunction read, const Com* com) : _read(std::move(read)), _com(com) {}

unsigned char Parser::readByte() const {
    unsigned char byte = 0;
    if (_read(&byte, 1) != 1) {
        throw ParserException(QStringLiteral("Error reading 1 byte"));
    }
    return byte;
}

QByteArray Parser::read_unmangled(int n) const {
    QByteArray bytes;
    bytes.reserve(n);
    for (int i = 0; i < n; ++i) {
        unsigned char byte = readByte();
        if (byte == escapeByte) {
            byte = static_cast<unsigned char>(readByte() ^ 0x20);
        }
        bytes.append(static_cast<char>(byte));
    }
    return bytes;
}

unsigned short Parser::readUInt16() const {
    return decodeUInt16(read_unmangled(2));
}

unsigned short Parser::calculate_checksum(const QByteArray& body) const {
    QByteArray bytes(2, '\0');
    encodeUInt16(bytes.data(), static_cast<unsigned short>(body.size()));
    return nstar2::calculate_checksum(bytes + body);
}

tag::TagList Parser::readFrame() {
    // Hunt for the start byte. A line stuck on one value fails after 100 repeats; any other
    // stream without a start byte fails after maxSkippedBytes.
    unsigned char previous = 0;
    int repeats = 0;
    int skipped = 0;
    for (;;) {
        if (repeats > 100) {
            throw ParserException(QStringLiteral("Error reading 1 byte"));
        }
        const unsigned char byte = readByte();
        if (byte == previous) {
            ++repeats;
        } else if (byte == startByte) {
            break;
        } else {
            previous = byte;
        }
        if (++skipped > maxSkippedBytes) {
            throw ParserException(QStringLiteral("No start byte in %1 bytes").arg(maxSkippedBytes));
        }
    }

    const QByteArray lengthBytes = read_unmangled(2);
    const int length = decodeUInt16(lengthBytes);
    const int verbosity = _com ? _com->verbosity() : 0;
    if (verbosity > 1) {
        _com->log(QStringLiteral("Package length: %1").arg(length).toLatin1().constData());
    }
    if (length > maxBodyLength) {
        throw ParserException(QStringLiteral("Package length %1 too large").arg(length));
    }
    const QByteArray body = read_unmangled(length);
    const QByteArray checkBytes = read_unmangled(2);
    const unsigned short read = decodeUInt16(checkBytes);
    if (verbosity > 0) {
        const QByteArray frame =
            QByteArray(1, static_cast<char>(startByte)) + lengthBytes + body + checkBytes;
        _com->log(dumpFrame("<<", frame).constData());
    }
    const unsigned short calculated = nstar2::calculate_checksum(lengthBytes + body);
    if (read != calculated) {
        throw ParserException(QStringLiteral("Checksum mismatch - read:%1 calculated:%2")
                                  .arg(read, 2, 16, QLatin1Char('0'))
                                  .arg(calculated, 2, 16, QLatin1Char('0')));
    }
    return tag::Tag::decode(body);
}

tag::TagList Parser::parse() {
    tag::TagList tags;
    try {
        tags = readFrame();
    } catch (const std::exception& e) {
        if (_com) {
            _com->log((QByteArray("Error: ") + e.what()).constData());
        }
        return tag::TagList();
    }
    if (_com && _com->verbosity() > 0) {
        for (const tag::TagPointer& t : tags) {
            _com->log(t->print().toLatin1().constData());
        }
    }
    return tags;
}

} // namespace nstar2
} // namespace zel
