// Feeds arbitrary bytes through the tag protocol's frame reader (hunting, escapes, length cap,
// checksum, tag decoding), prints what it decoded and computes the pose of every measurement.
// The same bytes also go through the frame reader in pieces (the size picked by the first byte),
// and to the tag decoder as a frame body.

#include "zel/nstar2/FrameReader.h"
#include "zel/nstar2/Parser.h"
#include "zel/nstar2/Pose.h"
#include "zel/nstar2/Tag.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace zel::nstar2;

namespace {
void exercise(const tag::TagList& tags) {
    for (const tag::TagPointer& t : tags) {
        t->print();
        t->encode();
    }
    if (const auto spots = get_meas_spot_position(tags)) {
        std::vector<float> x, y;
        std::vector<int> mag;
        for (const auto& r : spots->readings) {
            x.push_back(r.x);
            y.push_back(r.y);
            mag.push_back(r.mag);
        }
        const SpotPose p = strongestPairPose(static_cast<int>(mag.size()), x.data(), y.data(),
                                             mag.data(), 2.0f, 200);
        if (p.numGoodSpots != 0 && p.numGoodSpots != 2) {
            std::abort();
        }
    }
    get_status(tags);
    get_hw_version(tags);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t pos = 0;
    Parser parser(
        [&](unsigned char* buffer, unsigned int count) {
            unsigned int n = 0;
            while (n < count && pos < size) {
                buffer[n++] = data[pos++];
            }
            return static_cast<int>(n);
        },
        nullptr);
    while (pos < size) {
        exercise(parser.parse());
    }

    const QByteArray line(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const int piece = size > 0 ? 1 + data[0] % 16 : 1;
    FrameReader reader;
    for (int at = 0; at < line.size(); at += piece) {
        reader.append(line.mid(at, piece));
        QByteArray body;
        for (FrameReader::Result r; (r = reader.next(body)) != FrameReader::Result::NeedMore;) {
            if (r == FrameReader::Result::Frame) {
                try {
                    exercise(tag::Tag::decode(body));
                } catch (const tag::TagException&) {
                }
            }
        }
        if (reader.wanted() <= 0 || reader.buffered() != 0) {
            std::abort(); // a reader that asked nothing or kept bytes it never looked at
        }
    }

    try {
        exercise(tag::Tag::decode(
            QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size))));
    } catch (const tag::TagException&) {
    }
    return 0;
}
