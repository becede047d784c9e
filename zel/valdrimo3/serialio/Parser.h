#pragma once

#include "zel/valdrimo3/serialio/FrameReader.h"
#include "zel/valdrimo3/serialio/LinkError.h"
#include "zel/valdrimo3/serialio/LinkHooks.h"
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
// The port's bytes go through a FrameReader (hunt, escapes, checks). Each read takes everything
// that has arrived, after one wait of at most the port's read time-out for the first byte; the
// bytes past the frame returned stay in the reader, and the next parse() takes its frame from
// them before it reads the port again. A frame that is still arriving when a wait ends stays in
// the reader too, and its rest completes it in a later parse(): a quiet line ends a call, never
// a frame. A frame begun is dropped only when it breaks ("Found HEAD in message body": the head
// that broke it stays and starts the next frame), or when the line fails ("Error reading 1
// byte"). A hunt gives up after more than 100 repeated bytes. A frame's body may have any length
// its field gives (0 to 65535); the room for the largest is reserved when the parser is made.
//
// The object has the size and the first fields that code built elsewhere makes room for (the
// port, the decoder and one pointer): everything else, the delegate among it, is held behind
// that pointer of its own.
class Parser {
public:
    Parser(zel::serialport::SerialPort* port, Decoder* decoder, ParserDelegate* delegate);
    ~Parser();

    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // One frame's tags; an empty list when there was no frame or a bad one (a framing error is
    // logged as "Error: %1"). A tag that cannot be decoded throws TagException.
    QList<QSharedPointer<Tag>> parse();
    // The same without an exception and without logging the error: the frame's tags into *tags,
    // left empty when there was no frame or a bad one, and why a frame was dropped (a framing or
    // a tag error, found against the shapes; none for a quiet line). The other texts are logged
    // as by parse().
    LinkError parse(QList<QSharedPointer<Tag>>* tags, ReplyShapes shapes);
    // One frame's body, checked against the shapes but not decoded, into body() (left empty when
    // there was no frame or a bad one), and why a frame was dropped. Allocates nothing.
    LinkError read(ReplyShapes shapes);
    const QByteArray& body() const;
    // The storage of body() for the caller to keep past the parser's end (it is left without
    // one), and back: the parser reads into it again without allocating.
    QByteArray takeBody();
    void returnBody(QByteArray body);

    // The owner's hooks (LinkHooks.h): its texts go there; null: to the delegate.
    void setHooks(LinkHooks* hooks);
    LinkHooks* hooks() const;

private:
    struct State;

    // Takes the reader's next frame body, reading the port while it needs more; false when
    // there was none (a hunt that gave up, a quiet line or a failed one), with the framing error
    // or the frame lost to a failed line in *error.
    bool readFrame(QByteArray& body, LinkError* error);
    int verbosity() const;
    void log(const QString& text);
    // A text without allocating where hooks take it.
    void log(const char* text);
    // "Package length: %1" once per frame, when its length is known (the frame may span calls).
    void logLength();
    void logDump();
    void logTags(const QList<QSharedPointer<Tag>>& tags);

    zel::serialport::SerialPort* m_port;
    Decoder* m_decoder;
    State* m_state;
};

} // namespace zel::valdrimo3::serialio
