#include "zel/valdrimo3/serialio/Parser.h"

#include "zel/serialport/SerialPort.h"
#include "zel/valdrimo3/serialio/Decoder.h"
#include "zel/valdrimo3/serialio/TagException.h"
#include "zel/valdrimo3/serialio/utils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace zel::valdrimo3::serialio {

namespace {
// A hunt gives up once more than this many bytes have each equalled the byte before them.
constexpr int MaxRepeats = 100;
// One read takes up to this much; a longer frame takes several, within one parse().
constexpr int ReadSize = FrameReader::ReadRoom;
// Frames up to this many bytes (head, length, a body of 1024 bytes, checksum) are dumped in
// room reserved when the parser is made; a longer one's dump makes its room when it comes.
constexpr int DumpReserve = 1 + 2 + 1024 + 2;
} // namespace

struct Parser::State {
    explicit State(ParserDelegate* delegate) : delegate(delegate), reader(MaxRepeats) {
        body.reserve(MaxBodyLength);
        dumpFrame.reserve(DumpReserve);
        dumpText.reserve(dumpRoom(DumpReserve));
    }

    ParserDelegate* delegate;
    LinkHooks* hooks = nullptr;
    FrameReader reader;
    QByteArray body; // of read(), its room reserved for the largest
    bool lengthLogged = false;
    // The "<<" dump: the frame with its head, and its text.
    QByteArray dumpFrame;
    QByteArray dumpText;
};

Parser::Parser(zel::serialport::SerialPort* port, Decoder* decoder, ParserDelegate* delegate)
    : m_port(port), m_decoder(decoder), m_state(new State(delegate)) {}

Parser::~Parser() {
    delete m_state;
}

const QByteArray& Parser::body() const {
    return m_state->body;
}

QByteArray Parser::takeBody() {
    return std::exchange(m_state->body, QByteArray());
}

void Parser::returnBody(QByteArray body) {
    body.resize(0); // its room reserved stays
    m_state->body = std::move(body);
}

void Parser::setHooks(LinkHooks* hooks) {
    m_state->hooks = hooks;
}

LinkHooks* Parser::hooks() const {
    return m_state->hooks;
}

int Parser::verbosity() const {
    return m_state->delegate ? m_state->delegate->parserDelegateVerbosity() : 0;
}

void Parser::log(const QString& text) {
    if (m_state->hooks) {
        m_state->hooks->linkTextCb(text.toLatin1().constData());
    } else if (m_state->delegate) {
        m_state->delegate->parserDelegateLog(text);
    }
}

void Parser::log(const char* text) {
    if (m_state->hooks) {
        m_state->hooks->linkTextCb(text);
    } else if (m_state->delegate) {
        m_state->delegate->parserDelegateLog(QString::fromLatin1(text));
    }
}

void Parser::logLength() {
    State& s = *m_state;
    if (!s.lengthLogged && s.reader.length() >= 0) {
        s.lengthLogged = true;
        if (verbosity() > 1) {
            char text[32];
            std::snprintf(text, sizeof text, "Package length: %d", s.reader.length());
            log(text);
        }
    }
}

void Parser::logDump() {
    if (verbosity() > 1) {
        State& s = *m_state;
        // The head, then what was read after it.
        const QByteArray& rest = s.reader.unescaped();
        s.dumpFrame.resize(0);
        s.dumpFrame.append(static_cast<char>(FrameHead));
        s.dumpFrame.append(rest);
        const int size = s.dumpFrame.size();
        s.dumpText.resize(dumpRoom(size));
        dumpBytes("<<", s.dumpFrame.constData(), size, s.dumpText.data(), s.dumpText.size());
        log(s.dumpText.constData());
    }
}

void Parser::logTags(const QList<QSharedPointer<Tag>>& tags) {
    if (verbosity() > 1) {
        for (const QSharedPointer<Tag>& tag : tags) {
            log(tag->print());
        }
    }
}

bool Parser::readFrame(QByteArray& body, LinkError* error) {
    State& s = *m_state;
    for (;;) {
        const FrameReader::Result result = s.reader.next(body);
        logLength();
        if (result != FrameReader::Result::NeedMore) {
            s.lengthLogged = false; // the frame has ended
        }
        switch (result) {
        case FrameReader::Result::Frame:
            logDump();
            return true;
        case FrameReader::Result::GaveUp:
            return false;
        case FrameReader::Result::Error:
            if (s.reader.error() == FrameReader::Error::Checksum) {
                logDump();
            }
            *error = s.reader.lastError();
            return false;
        case FrameReader::Result::NeedMore:
            break;
        }
        // Everything that has arrived, up to a read's room: what follows this frame stays in the
        // reader for the next parse().
        unsigned char more[ReadSize];
        const int got = m_port ? m_port->readAvailable(more, sizeof more) : -1;
        if (got == 0) {
            return false; // a frame begun stays in the reader: its rest comes with a later read
        }
        if (got < 0) {
            // The line is gone or failed: a frame begun can never end.
            s.lengthLogged = false;
            if (s.reader.cut()) {
                error->code = LinkError::Code::LineLost;
            }
            return false;
        }
        s.reader.append(reinterpret_cast<const char*>(more), got);
    }
}

LinkError Parser::read(ReplyShapes shapes) {
    QByteArray& body = m_state->body;
    body.resize(0);
    LinkError error;
    if (!readFrame(body, &error)) {
        return error;
    }
    error = checkBody(body, shapes);
    if (error) {
        body.resize(0);
    }
    return error;
}

LinkError Parser::parse(QList<QSharedPointer<Tag>>* tags, ReplyShapes shapes) {
    tags->clear();
    QByteArray body;
    LinkError error;
    if (!readFrame(body, &error)) {
        return error;
    }
    error = checkBody(body, shapes);
    if (!error) {
        *tags = m_decoder->decode(body); // a body that passed the check decodes without an error
        logTags(*tags);
    }
    return error;
}

QList<QSharedPointer<Tag>> Parser::parse() {
    QByteArray body;
    LinkError error;
    try {
        if (!readFrame(body, &error)) {
            if (error) {
                log(error.logText());
            }
            return {};
        }
    } catch (const zel::serialport::SerialPortException& e) {
        m_state->reader.cut(); // the bytes of a frame begun are lost with it
        m_state->lengthLogged = false;
        log(QStringLiteral("Error: %1").arg(QString::fromUtf8(e.what())));
        return {};
    }
    // An undecodable tag throws TagException, which leaves the call.
    const QList<QSharedPointer<Tag>> tags = m_decoder->decode(body);
    logTags(tags);
    return tags;
}

} // namespace zel::valdrimo3::serialio
