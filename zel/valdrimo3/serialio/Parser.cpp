#include "zel/valdrimo3/serialio/Parser.h"

#include "zel/serialport/SerialPort.h"
#include "zel/valdrimo3/serialio/Decoder.h"
#include "zel/valdrimo3/serialio/ParserException.h"
#include "zel/valdrimo3/serialio/utils.h"

namespace zel::valdrimo3::serialio {

namespace {
// A hunt gives up once this many bytes have each equalled the byte before them.
constexpr int MaxRepeats = 100;
} // namespace

Parser::Parser(zel::serialport::SerialPort* port, Decoder* decoder, ParserDelegate* delegate)
    : m_port(port), m_decoder(decoder), m_delegate(delegate) {}

int Parser::verbosity() const {
    return m_delegate ? m_delegate->parserDelegateVerbosity() : 0;
}

void Parser::log(const QString& text) {
    if (m_delegate) {
        m_delegate->parserDelegateLog(text);
    }
}

QByteArray Parser::readRaw(int n) {
    QByteArray bytes = m_pending.left(n);
    m_pending.remove(0, bytes.size());
    const int missing = n - bytes.size();
    if (missing > 0 && m_port) {
        QByteArray more(missing, Qt::Uninitialized);
        const int got = m_port->read(reinterpret_cast<unsigned char*>(more.data()), missing);
        if (got > 0) {
            bytes.append(more.constData(), got);
        }
    }
    return bytes;
}

QByteArray Parser::read_unmangled(int n) {
    QByteArray out;
    out.reserve(n);
    bool escaped = false;
    while (out.size() < n) {
        // Every raw byte gives at most one unescaped byte, so this never reads past the frame.
        const int wanted = n - out.size();
        const QByteArray raw = readRaw(wanted);
        for (int i = 0; i < raw.size(); ++i) {
            const unsigned char b = static_cast<unsigned char>(raw[i]);
            if (b == FrameHead) {
                keep(raw.mid(i));
                throw ParserException(QStringLiteral("Found HEAD in message body"));
            }
            if (escaped) {
                if (b != (FrameHead ^ FrameEscapeXor) && b != (FrameEscape ^ FrameEscapeXor)) {
                    keep(raw.mid(i + 1));
                    throw ParserException(QStringLiteral("Invalid escape sequence 0x55 0x%1")
                                              .arg(b, 2, 16, QLatin1Char('0')));
                }
                out.append(static_cast<char>(b ^ FrameEscapeXor));
                escaped = false;
            } else if (b == FrameEscape) {
                escaped = true;
            } else {
                out.append(static_cast<char>(b));
            }
        }
        if (raw.size() < wanted) {
            throw ParserException(QStringLiteral("Error reading 1 byte"));
        }
    }
    return out;
}

QList<QSharedPointer<Tag>> Parser::parse() {
    try {
        unsigned char previous = 0;
        int repeats = 0;
        for (;;) {
            const QByteArray raw = readRaw(1);
            if (repeats > MaxRepeats || raw.size() != 1) {
                return {};
            }
            const unsigned char b = static_cast<unsigned char>(raw[0]);
            if (b == previous) {
                ++repeats;
            } else if (b == FrameHead) {
                break;
            } else {
                previous = b;
            }
        }

        // Length, body and checksum, as one buffer: the checksum covers the length and body.
        QByteArray frame = read_unmangled(2);
        const int length = decodeUInt16(frame.constData());
        if (verbosity() > 1) {
            log(QStringLiteral("Package length: %1").arg(length));
        }
        if (length > MaxBodyLength) {
            throw ParserException(QStringLiteral("Package length %1 too large").arg(length));
        }
        frame += read_unmangled(length + 2);
        const unsigned short checksum = decodeUInt16(frame.constData() + 2 + length);
        if (verbosity() > 1) {
            log(dumpBytes("<<", static_cast<char>(FrameHead) + frame));
        }
        frame.chop(2);
        const unsigned short calculated = calculate_checksum(frame);
        if (checksum != calculated) {
            throw ParserException(QStringLiteral("Checksum mismatch - read:%1 calculated:%2")
                                      .arg(checksum, 2, 16, QLatin1Char('0'))
                                      .arg(calculated, 2, 16, QLatin1Char('0')));
        }

        // The body is read in place; frame outlives the decoding.
        const QByteArray body = QByteArray::fromRawData(frame.constData() + 2, length);
        const QList<QSharedPointer<Tag>> tags = m_decoder->decode(body);
        if (verbosity() > 1) {
            for (const QSharedPointer<Tag>& tag : tags) {
                log(tag->print());
            }
        }
        return tags;
    } catch (const zel::serialport::SerialPortException& e) {
        log(QStringLiteral("Error: %1").arg(QString::fromUtf8(e.what())));
    } catch (const ParserException& e) {
        log(QStringLiteral("Error: %1").arg(QString::fromUtf8(e.what())));
    }
    return {};
}

} // namespace zel::valdrimo3::serialio
