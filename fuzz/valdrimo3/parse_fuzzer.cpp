// Fuzzes the frame parser and the reply decoders. The first input byte picks how the rest is
// used: as a frame body wrapped in a valid frame (so that the checksum holds and the tag
// decoders are reached), or as raw line bytes for the parser's hunt. Every decoded tag is
// printed and dispatched to the callbacks; the parser finds the line's bytes arriving in pieces
// of the size picked by the first byte too, so frames span reads and reads span frames. The
// same line also goes through the frame reader
// in pieces (the size picked by the first byte), with and without the hunt's repeat limit, and
// every frame it takes is decoded.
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

class Delegate : public zel::valdrimo3::serialio::ParserDelegate {
public:
    int parserDelegateVerbosity() const override { return 3; }
    void parserDelegateLog(const QString& text) override { m_size += text.size(); }
    int m_size = 0;
};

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
                    try {
                        (void)decoder.decode(body);
                    } catch (const zel::valdrimo3::serialio::TagException& e) {
                        (void)e.what();
                    }
                }
            }
            if (reader.wanted() <= 0 || reader.buffered() != 0) {
                __builtin_trap(); // a reader that asked nothing or kept bytes it never looked at
            }
        }
    }
    return 0;
}
