/*
 * Reads frames through a read function, either the port's read or one passed in, and a
 * FrameReader. readFrame() feeds the reader reads sized by wanted() until it gets a frame or an
 * error. parse() decodes the body into tags and turns any std::exception into an empty list after
 * cutting the reader. read_unmangled() reads straight from the line, past the reader. Logging goes
 * through Com only when one is given, and only as far as its verbosity allows.
 */
#include "zel/nstar2/Parser.h"

#include "zel/nstar2/Com.h"
#include "zel/nstar2/Convert.h"
#include "zel/nstar2/Producer.h"
#include "zel/serialport/SerialPort.h"

namespace zel {
namespace nstar2 {

Parser::Parser(zel::serialport::SerialPort* port, const Com* com)
    : _read(
          [port](unsigned char* buffer, unsigned int count) { return port->read(buffer, count); }),
      _com(com) {}

Parser::Parser(ReadFunction read, const Com* com) : _read(std::move(read)), _com(com) {}

unsigned char Parser::readByte() const {
    unsigned char byte = 0;
    // A short read of 0 and a failure of -1 both throw.
    if (_read(&byte, 1) != 1) {
        throw ParserException(QStringLiteral("Error reading 1 byte"));
    }
    return byte;
}

QByteArray Parser::read_unmangled(int n) const {
    QByteArray bytes;
    bytes.reserve(n);
    Unescaper unescaper;
    // Counts unescaped bytes: each escape costs an extra raw byte, so n = 2 may read up to 4 raw
    // bytes.
    while (bytes.size() < n) {
        unsigned char byte = 0;
        if (unescaper.take(readByte(), byte)) {
            bytes.append(static_cast<char>(byte));
        }
    }
    return bytes;
}

unsigned short Parser::readUInt16() const {
    return decodeUInt16(read_unmangled(2));
}

unsigned short Parser::calculate_checksum(const QByteArray& body) const {
    QByteArray bytes(2, '\0');
    // The length prefix goes in as the sender wrote it. For example, a 3-byte body gets the prefix
    // 03 00.
    encodeUInt16(bytes.data(), static_cast<unsigned short>(body.size()));
    return nstar2::calculate_checksum(bytes + body);
}

QByteArray Parser::readFrame() {
    // A missing Com gives 0, so every log call below is skipped.
    const int verbosity = _com ? _com->verbosity() : 0;
    bool lengthLogged = false;
    bool quiet = false;
    for (;;) {
        QByteArray body;
        const FrameReader::Result result = _reader.next(body);
        if (!lengthLogged && _reader.length() >= 0) {
            lengthLogged = true;
            if (verbosity > 1) {
                _com->log(QStringLiteral("Package length: %1")
                              .arg(_reader.length())
                              .toLatin1()
                              .constData());
            }
        }
        if (verbosity > 0 && (result == FrameReader::Result::Frame || _reader.checksumFailed())) {
            // The start byte is prepended because unescaped() holds only what came after it.
            _com->log(dumpFrame("<<", QByteArray(1, '\xAA') + _reader.unescaped()).constData());
        }
        if (result == FrameReader::Result::Frame) {
            return body;
        }
        if (result == FrameReader::Result::Error) {
            throw ParserException(_reader.errorString());
        }
        // The reader had already taken every byte of the last short read and still wants more, so
        // the line has gone quiet.
        if (quiet) {
            throw ParserException(QStringLiteral("Error reading 1 byte"));
        }
        // One read of the bytes still missing, never past the frame's end.
        const int wanted = _reader.wanted();
        // Left uninitialised: only the got bytes are appended.
        QByteArray more(wanted, Qt::Uninitialized);
        const int got =
            _read(reinterpret_cast<unsigned char*>(more.data()), static_cast<unsigned int>(wanted));
        if (got > 0) {
            _reader.append(more.constData(), got);
        }
        // A result of -1 appends nothing and also counts as quiet.
        quiet = got < wanted;
    }
}

tag::TagList Parser::parse() {
    tag::TagList tags;
    try {
        tags = tag::Tag::decode(readFrame());
    } catch (const std::exception& e) {
        // Drops the frame begun, so the next parse() hunts for a new start byte.
        _reader.cut();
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
