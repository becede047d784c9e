// Fuzzes the frame parser and the reply decoders. The first input byte picks how the rest is
// used: as a frame body wrapped in a valid frame (so that the checksum holds and the tag
// decoders are reached), or as raw line bytes for the parser's hunt. Every decoded tag is
// printed and dispatched to the callbacks; the parser finds the line's bytes arriving in pieces
// of the size picked by the first byte too, so frames span reads and reads span frames. The
// same line also goes through the frame reader
// in pieces (the size picked by the first byte), with and without the hunt's repeat limit, and
// every frame it takes is decoded. The link's calls that throw nothing (drivecore's control
// thread) read the same line beside them and must agree: the same tags, the same dropped frames,
// the same texts.
#include "sim/ioboard/MemoryPort.h"
#include "zel/serialport/SerialPort.h"
#include "zel/valdrimo3/mculink/Decoder.h"
#include "zel/valdrimo3/mculink/McuLink.h"
#include "zel/valdrimo3/serialio/FrameReader.h"
#include "zel/valdrimo3/serialio/Parser.h"
#include "zel/valdrimo3/serialio/TagException.h"
#include "zel/valdrimo3/serialio/utils.h"

#include <cstdint>

namespace {

using zel::valdrimo3::serialio::LinkError;
using zel::valdrimo3::serialio::Tag;
using zel::valdrimo3::serialio::TagException;

class Delegate : public zel::valdrimo3::serialio::ParserDelegate {
public:
    int parserDelegateVerbosity() const override { return 3; }
    void parserDelegateLog(const QString& text) override { m_size += text.size(); }
    int m_size = 0;
};

// Keeps the texts, to hold the two ways of reading against each other.
class TextDelegate : public zel::valdrimo3::serialio::ParserDelegate {
public:
    int parserDelegateVerbosity() const override { return 2; }
    void parserDelegateLog(const QString& text) override { texts.append(text); }
    QStringList texts;
};

void mustAgree(const QList<QSharedPointer<Tag>>& a, const QList<QSharedPointer<Tag>>& b) {
    if (a.size() != b.size()) {
        __builtin_trap();
    }
    for (int i = 0; i < a.size(); ++i) {
        if (a[i]->id != b[i]->id || a[i]->print() != b[i]->print()) {
            __builtin_trap();
        }
    }
}

// The decoder's throwing call and its value call on one body.
void decodeBothWays(zel::valdrimo3::mculink::Decoder& decoder, const QByteArray& body) {
    QList<QSharedPointer<Tag>> thrownTags;
    QString thrown;
    try {
        thrownTags = decoder.decode(body);
    } catch (const TagException& e) {
        thrown = QString::fromUtf8(e.what());
    }
    QList<QSharedPointer<Tag>> tags;
    const LinkError error = decoder.decode(body, &tags);
    if (error.isTag() == thrown.isEmpty() || error.message() != thrown ||
        (error && !error.isTag())) {
        __builtin_trap();
    }
    mustAgree(tags, thrownTags);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    const QByteArray line =
        (data[0] & 1) ? rest : zel::valdrimo3::serialio::makeFrame(rest) + rest.left(data[0] >> 1);

    const unsigned int piece = 1 + data[0] % 16;
    zel::serialport::SerialPort port(new sim::ioboard::MemoryPort(line, false, piece));
    zel::valdrimo3::mculink::Decoder decoder;
    Delegate delegate;
    zel::valdrimo3::serialio::Parser parser(&port, &decoder, &delegate);
    zel::valdrimo3::mculink::McuLink link;
    for (int frame = 0; frame < 8 + line.size() / int(piece); ++frame) {
        try {
            const auto tags = parser.parse();
            for (const auto& tag : tags) {
                (void)tag->print();
                link.parse_i(tag);
            }
        } catch (const zel::valdrimo3::serialio::TagException& e) {
            (void)e.what();
        }
    }

    // The parser's throwing call against its value call, on two ports with the same line.
    {
        zel::serialport::SerialPort thrownPort(new sim::ioboard::MemoryPort(line, false, piece));
        zel::serialport::SerialPort valuePort(new sim::ioboard::MemoryPort(line, false, piece));
        TextDelegate thrownTexts;
        TextDelegate valueTexts;
        zel::valdrimo3::serialio::Parser thrownParser(&thrownPort, &decoder, &thrownTexts);
        zel::valdrimo3::serialio::Parser valueParser(&valuePort, &decoder, &valueTexts);
        for (int frame = 0; frame < 8 + line.size() / int(piece); ++frame) {
            QList<QSharedPointer<Tag>> thrownTags;
            try {
                thrownTags = thrownParser.parse();
            } catch (const TagException& e) {
                thrownTexts.texts.append(QString::fromUtf8(e.what()));
            }
            QList<QSharedPointer<Tag>> tags;
            const LinkError error =
                valueParser.parse(&tags, &zel::valdrimo3::mculink::Decoder::shape);
            if (error) {
                valueTexts.texts.append(error.logText());
            }
            mustAgree(tags, thrownTags);
            if (thrownTexts.texts != valueTexts.texts) {
                __builtin_trap();
            }
        }
    }

    using zel::valdrimo3::serialio::FrameReader;
    for (int limit : {FrameReader::NoRepeatLimit, 100}) {
        FrameReader reader(limit);
        for (int at = 0; at < line.size(); at += int(piece)) {
            reader.append(line.mid(at, int(piece)));
            QByteArray body;
            for (FrameReader::Result r; (r = reader.next(body)) != FrameReader::Result::NeedMore;) {
                if (r == FrameReader::Result::Error) {
                    (void)reader.errorString();
                } else if (r == FrameReader::Result::Frame) {
                    decodeBothWays(decoder, body);
                }
            }
            if (reader.wanted() <= 0 || reader.buffered() != 0) {
                __builtin_trap(); // a reader that asked nothing or kept bytes it never looked at
            }
        }
    }
    return 0;
}
