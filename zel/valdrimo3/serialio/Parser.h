#pragma once

#include "zel/valdrimo3/serialio/FrameReader.h"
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
// The port's bytes go through a FrameReader (hunt, escapes, checks). Once a frame's length is
// known, the rest of it is read in blocks of the bytes still missing, never past the frame's end.
// When a frame turns out to be broken by a head byte (a raw 0xAA inside it), that head stays in
// the reader and the next parse() starts there, so the frame that follows the damage is not lost.
// A hunt gives up after more than 100 repeated bytes; a frame that stops coming before its end
// (the port's read time-out) is dropped, and the next parse() hunts afresh.
class Parser {
public:
    Parser(zel::serialport::SerialPort* port, Decoder* decoder, ParserDelegate* delegate);

    // One frame's tags; an empty list when there was no frame or a bad one (logged).
    // TagException from the decoder is passed on.
    QList<QSharedPointer<Tag>> parse();

private:
    // Takes the reader's next frame body, reading the port while it needs more; false when
    // there was none (a hunt that gave up or a quiet line). Framing errors are thrown.
    bool readFrame(QByteArray& body);
    int verbosity() const;
    void log(const QString& text);
    void logLength(bool& logged);
    void logDump();

    zel::serialport::SerialPort* m_port;
    Decoder* m_decoder;
    ParserDelegate* m_delegate;
    FrameReader m_reader;
};

} // namespace zel::valdrimo3::serialio
