#include "zel/valdrimo3/serialio/Parser.h"

#include "zel/serialport/SerialPort.h"
#include "zel/valdrimo3/serialio/Decoder.h"
#include "zel/valdrimo3/serialio/TagException.h"
#include "zel/valdrimo3/serialio/utils.h"

namespace zel::valdrimo3::serialio {

namespace {
// A hunt gives up once more than this many bytes have each equalled the byte before them.
constexpr int MaxRepeats = 100;
// One read takes up to this much: the largest frame with every byte escaped.
constexpr int ReadSize = 1 + 2 * FrameReader::MaxWanted;
} // namespace

Parser::Parser(zel::serialport::SerialPort* port, Decoder* decoder, ParserDelegate* delegate)
    : m_port(port), m_decoder(decoder), m_delegate(delegate), m_reader(MaxRepeats) {}

int Parser::verbosity() const {
    return m_delegate ? m_delegate->parserDelegateVerbosity() : 0;
}

void Parser::log(const QString& text) {
    if (m_delegate) {
        m_delegate->parserDelegateLog(text);
    }
}

void Parser::logLength() {
    if (!m_lengthLogged && m_reader.length() >= 0) {
        m_lengthLogged = true;
        if (verbosity() > 1) {
            log(QStringLiteral("Package length: %1").arg(m_reader.length()));
        }
    }
}

void Parser::logDump() {
    if (verbosity() > 1) {
        log(dumpBytes("<<", static_cast<char>(FrameHead) + m_reader.unescaped()));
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

LinkError Parser::read(QByteArray* body) {
    body->resize(0);
    LinkError error;
    if (!readFrame(*body, &error)) {
        return error;
    }
    error = m_decoder->check(*body);
    if (error) {
        body->resize(0);
    }
    return error;
}

LinkError Parser::parse(QList<QSharedPointer<Tag>>* tags) {
    tags->clear();
    QByteArray body;
    LinkError error;
    if (!readFrame(body, &error)) {
        return error;
    }
    error = m_decoder->decode(body, tags);
    if (!error && verbosity() > 1) {
        for (const QSharedPointer<Tag>& tag : *tags) {
            log(tag->print());
        }
    }
    return error;
}

QList<QSharedPointer<Tag>> Parser::parse() {
    QList<QSharedPointer<Tag>> tags;
    LinkError error;
    try {
        error = parse(&tags);
    } catch (const zel::serialport::SerialPortException& e) {
        m_reader.cut(); // the bytes of a frame begun are lost with it
        m_lengthLogged = false;
        log(QStringLiteral("Error: %1").arg(QString::fromUtf8(e.what())));
        return {};
    }
    if (error.isTag()) {
        throw TagException(error.message());
    }
    if (error) {
        log(error.logText());
    }
    return tags;
}

} // namespace zel::valdrimo3::serialio
