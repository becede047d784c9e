#pragma once

#include "zel/valdrimo3/serialio/Tag.h"

#include <QByteArray>
#include <QList>

namespace zel::serialport {
class SerialPort;
}

namespace zel::valdrimo3::serialio {

class Decoder;

class ParserDelegate {
public:
    virtual ~ParserDelegate() = default;
    virtual int parserDelegateVerbosity() const { return 0; }
    virtual void parserDelegateLog(const QString&) {}
};

// Reads one frame per parse() call from the serial port and decodes its body.
//
// Once a frame's length is known, the rest of it is read in blocks of the bytes still
// missing, never past the frame's end. When a frame turns out to be broken by a head byte
// (a raw 0xAA inside it), that head and whatever was read after it are kept and the next
// parse() starts there, so the frame that follows the damage is not lost.
class Parser {
public:
    Parser(zel::serialport::SerialPort* port, Decoder* decoder, ParserDelegate* delegate);

    // One frame's tags; an empty list when there was no frame or a bad one (logged).
    // TagException from the decoder is passed on.
    QList<QSharedPointer<Tag>> parse();

private:
    QByteArray read_unmangled(int n);
    // Up to n raw bytes: first the kept ones, then one read of the port for the rest.
    QByteArray readRaw(int n);
    void keep(const QByteArray& bytes) { m_pending.prepend(bytes); }
    int verbosity() const;
    void log(const QString& text);

    zel::serialport::SerialPort* m_port;
    Decoder* m_decoder;
    ParserDelegate* m_delegate;
    QByteArray m_pending;
};

} // namespace zel::valdrimo3::serialio
