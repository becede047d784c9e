#include "zel/valdrimo3/serialio/Parser.h"

#include "zel/serialport/SerialPort.h"
#include "zel/valdrimo3/serialio/Decoder.h"
#include "zel/valdrimo3/serialio/TagException.h"
#include "zel/valdrimo3/serialio/utils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zel::valdrimo3::serialio {

namespace {
// A hunt gives up once more than this many bytes have each equalled the byte before them.
constexpr int MaxRepeats = 100;
// One read takes up to this much: the largest frame with every byte escaped.
constexpr int ReadSize = 1 + 2 * FrameReader::MaxWanted;
// The dump of the largest frame: head, length, body, checksum.
constexpr int DumpRoom = dumpRoom(1 + FrameReader::MaxWanted);
} // namespace

Parser::Parser(zel::serialport::SerialPort* port, Decoder* decoder, ParserDelegate* delegate)
    : m_port(port), m_decoder(decoder), m_delegate(delegate), m_reader(MaxRepeats) {
    m_body.reserve(MaxBodyLength);
}

int Parser::verbosity() const {
    return m_delegate ? m_delegate->parserDelegateVerbosity() : 0;
}

void Parser::log(const QString& text) {
    if (m_hooks) {
        m_hooks->linkTextCb(text.toLatin1().constData());
    } else if (m_delegate) {
        m_delegate->parserDelegateLog(text);
    }
}

void Parser::log(const char* text) {
    if (m_hooks) {
        m_hooks->linkTextCb(text);
    } else if (m_delegate) {
        m_delegate->parserDelegateLog(QString::fromLatin1(text));
    }
}

void Parser::logLength() {
    if (!m_lengthLogged && m_reader.length() >= 0) {
        m_lengthLogged = true;
        if (verbosity() > 1) {
            char text[32];
            std::snprintf(text, sizeof text, "Package length: %d", m_reader.length());
            log(text);
        }
    }
}

void Parser::logDump() {
    if (verbosity() > 1) {
        // The head, then what was read after it.
        const QByteArray& rest = m_reader.unescaped();
        char frame[1 + FrameReader::MaxWanted];
        const int size = 1 + std::min<int>(rest.size(), FrameReader::MaxWanted);
        frame[0] = static_cast<char>(FrameHead);
        std::memcpy(frame + 1, rest.constData(), size - 1);
        char text[DumpRoom];
        dumpBytes("<<", frame, size, text, sizeof text);
        log(text);
    }
}

bool Parser::readFrame(QByteArray& body, LinkError* error) {
    for (;;) {
        const FrameReader::Result result = m_reader.next(body);
        logLength();
        if (result != FrameReader::Result::NeedMore) {
            m_lengthLogged = false; // the frame has ended
        }
        switch (result) {
        case FrameReader::Result::Frame:
            logDump();
            return true;
        case FrameReader::Result::GaveUp:
            return false;
        case FrameReader::Result::Error:
            if (m_reader.error() == FrameReader::Error::Checksum) {
                logDump();
            }
            *error = m_reader.lastError();
            return false;
        case FrameReader::Result::NeedMore:
            break;
        }
        // Everything that has arrived, in one read: what follows this frame stays in the reader
        // for the next parse().
        unsigned char more[ReadSize];
        const int got = m_port ? m_port->readAvailable(more, sizeof more) : -1;
        if (got == 0) {
            return false; // a frame begun stays in the reader: its rest comes with a later read
        }
        if (got < 0) {
            // The line is gone or failed: a frame begun can never end.
            m_lengthLogged = false;
            if (m_reader.cut()) {
                error->code = LinkError::Code::LineLost;
            }
            return false;
        }
        m_reader.append(reinterpret_cast<const char*>(more), got);
    }
}

LinkError Parser::read(ReplyShapes shapes) {
    m_body.resize(0);
    LinkError error;
    if (!readFrame(m_body, &error)) {
        return error;
    }
    error = checkBody(m_body, shapes);
    if (error) {
        m_body.resize(0);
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
    }
    if (!error && verbosity() > 1) {
        for (const QSharedPointer<Tag>& tag : *tags) {
            log(tag->print());
        }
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
        m_reader.cut(); // the bytes of a frame begun are lost with it
        m_lengthLogged = false;
        log(QStringLiteral("Error: %1").arg(QString::fromUtf8(e.what())));
        return {};
    }
    // An undecodable tag throws TagException, which leaves the call.
    const QList<QSharedPointer<Tag>> tags = m_decoder->decode(body);
    if (verbosity() > 1) {
        for (const QSharedPointer<Tag>& tag : tags) {
            log(tag->print());
        }
    }
    return tags;
}

} // namespace zel::valdrimo3::serialio
