// Feeds arbitrary bytes through the servo arm reader's framing (synchronised or not) and every
// decoder, each given exactly the bytes that arrived, so a read past them shows as an
// AddressSanitizer fault.

#include "zel/grappler/FrameReader.h"
#include "zel/grappler/USBProtocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace zel::grappler;
using namespace zel::grappler::serial;

namespace {

void decodeAll(const char* data, unsigned int size) {
    HardwareInfo info;
    int a = 0, b = 0, c = 0;
    bool flag = false;
    QByteArray parameters;
    const bool valid = USBProtocol::isMessageValid(data, size);
    if (valid && static_cast<unsigned char>(data[0]) > size) {
        std::abort();
    }
    if (USBProtocol::decodeStatusMessage(data, size, &a, &b, &parameters) &&
        8u + unsigned(parameters.size()) > static_cast<unsigned char>(data[0])) {
        std::abort(); // parameters beyond the frame
    }
    USBProtocol::decodeEnableMotorsMessage(data, size, &flag);
    USBProtocol::decodeInfoMessage(data, size, &a, &b, &c);
    for (auto decode : {&USBProtocol::decodeDetectedServos, &USBProtocol::decodeAllServoPositions,
                        &USBProtocol::decodeAllAxesLimits, &USBProtocol::decodeStorePosition}) {
        if (decode(data, size, &info) && info.servos.size() != servoCount) {
            std::abort();
        }
    }
    QVector<quint16> positions, speeds;
    USBProtocol::decodeSetAllPositions(QByteArray(data, static_cast<int>(size)), &positions,
                                       &speeds);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    // The decoders on a copy of exactly the input's length.
    std::unique_ptr<char[]> copy(new char[size ? size : 1]);
    if (size) {
        std::memcpy(copy.get(), data, size);
    }
    decodeAll(copy.get(), static_cast<unsigned>(size));

    // The reader, once from the start and once already synchronised.
    for (bool synchronise : {false, true}) {
        FrameReader reader;
        reader.reset();
        ReaderEvent e;
        if (synchronise) {
            reader.append("\x03\xFF\xFD", 3);
            while (reader.next(e) == FrameReader::Result::Event) {
            }
        }
        // Byte by byte and in pieces of 7, as reads may hand the stream over.
        for (size_t i = 0; i < size; i += synchronise ? 7 : 1) {
            reader.append(reinterpret_cast<const char*>(data) + i,
                          static_cast<int>(std::min<size_t>(synchronise ? 7 : 1, size - i)));
            while (reader.next(e) == FrameReader::Result::Event) {
                if (reader.buffer().size() > 64) {
                    std::abort();
                }
                if ((e.kind == ReaderEvent::AllServoPositions ||
                     e.kind == ReaderEvent::ServosDetected) &&
                    e.info.servos.size() != servoCount) {
                    std::abort();
                }
            }
            if (reader.buffer().size() > 64) {
                std::abort();
            }
        }
    }
    return 0;
}
