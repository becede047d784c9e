// The command protocol's frames: builders against hand-made bytes, the answer check, and the
// decoding of report packets, short ones included, and the report reader over streams fed in
// chunks.

#include "chunkfeed.h"
#include "zel/nstar/Packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace zel::nstar;

namespace {

// Writes the frame size into byte 1. It then zeroes byte 2, so the old value is not summed, and
// sets byte 2 so that the 8-bit sum of all bytes is 0xFF. Example {0x00,0,0,0xC8}: length 4, other
// bytes sum to 0xCC, so byte 2 becomes 0x33. The frame needs at least three bytes.
Bytes sealed(Bytes frame) {
    frame[1] = static_cast<unsigned char>(frame.size());
    frame[2] = 0;
    frame[2] = static_cast<unsigned char>(0xFF - sum8(frame.data(), frame.size()));
    return frame;
}

// Returns validate's error text, which is empty for a valid answer.
std::string check(const Bytes& bytes, size_t expected) {
    return validate(bytes.data(), bytes.size(), expected);
}

} // namespace

// Every fixed frame sums to 0xFF, for example 0x05 + 0x03 + 0xF7 for stop.
TEST(Ns1Frames, CommandsCarryTheirLayoutAndSumToFF) {
    EXPECT_EQ(getVersionFrame(), (Bytes{0x00, 0x03, 0xFC}));
    EXPECT_EQ(stopContinuousReportFrame(), (Bytes{0x05, 0x03, 0xF7}));
    EXPECT_EQ(singleReportFrame(2), (Bytes{0x03, 0x04, 0xF6, 0x02}));
    EXPECT_EQ(startContinuousReportFrame(3), (Bytes{0x04, 0x04, 0xF4, 0x03}));
    EXPECT_EQ(getCeilingCalFrame(1), (Bytes{0x0A, 0x04, 0xF0, 0x01}));
    // Spot mask of room 3 (spots 6 and 7), no magnitudes, third value 0x0102.
    EXPECT_EQ(reportFlagsFrame(true, 0xC0, 0x00, 0x0102),
              sealed({0x02, 0, 0, 0x01, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x01, 0x02}));
    // Report-flags layout after the header: one byte for the flag as 0 or 1, a 3-byte big-endian
    // mask, a 3-byte big-endian second value and a 2-byte big-endian third value. That makes 12
    // bytes in all.
    EXPECT_EQ(reportFlagsFrame(false, 0x0ABCDE, 0x012345, 0),
              sealed({0x02, 0, 0, 0x00, 0x0A, 0xBC, 0xDE, 0x01, 0x23, 0x45, 0x00, 0x00}));

    // Known speeds map to codes 0 to 3. Any other speed, such as 9600 or 0, also gets code 3.
    struct {
        unsigned speed;
        unsigned char code;
    } speeds[] = {{1200, 0}, {19200, 1}, {57600, 2}, {115200, 3}, {9600, 3}, {0, 3}};
    for (const auto& s : speeds) {
        EXPECT_EQ(baudRateFrame(s.speed), sealed({0x09, 0, 0, s.code})) << s.speed;
    }
    for (const Bytes& frame :
         {getVersionFrame(), baudRateFrame(1200), setCeilingCalFrame(8, 3.5f)}) {
        EXPECT_EQ(sum8(frame.data(), frame.size()), 0xFF);
        EXPECT_EQ(frame[1], frame.size());
    }
}

// The frame is 12 bytes: code 0x0B, the id in byte 3, then the same quotient 1000 / 18918 written
// twice as little-endian floats at bytes 4 and 8. Exact float equality holds because both sides do
// the same float division.
TEST(Ns1Frames, CeilingCalibrationGoesOutDividedTwice) {
    const Bytes frame = setCeilingCalFrame(4, 1000.0f);
    ASSERT_EQ(frame.size(), 12u);
    EXPECT_EQ(frame[0], 0x0B);
    EXPECT_EQ(frame[3], 4);
    const float expected = 1000.0f / 18918.0f;
    float first, second;
    std::memcpy(&first, &frame[4], 4); // little-endian on the robot and here
    std::memcpy(&second, &frame[8], 4);
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
    EXPECT_EQ(readFloatLE(&frame[4]), expected);
}

TEST(Ns1Frames, ValidationTable) {
    const Bytes good = sealed({0x00, 0, 0, 0xC8});
    // The bytes sum to 0x100, which is 0x00 in eight bits, and validation accepts that as well as
    // 0xFF.
    Bytes sumZero = {0x00, 0x04, 0xFC, 0x00}; // sums to 0x00: let through
    Bytes badSum = good;
    // Flipping bit 1 of the data byte moves the sum away from 0xFF.
    badSum[3] ^= 2;
    struct {
        const char* name;
        Bytes bytes;
        size_t expected;
        std::string error;
    } cases[] = {
        {"good", good, 4, ""},
        {"sum zero", sumZero, 4, ""},
        {"empty", {}, 4, "The packet length is zero"},
        {"status", {0x07, 0x04, 0x00, 0x00}, 4, "Error receving correct packet. Status: 7"},
        {"length byte", sealed({0x00, 0, 0}), 4,
         "Length of packet 3 doesnt match the value of the length 4 passed to the function"},
        {"one byte",
         {0x00},
         4,
         "Length of packet 1 doesnt match the value of the length 4 passed to the function"},
        {"checksum", badSum, 4, "Checksum error"},
    };
    // A nonzero first byte is reported as a status. The length check uses the received size, so a
    // 1-byte or a 3-byte answer is named by that size against the expected 4.
    for (const auto& c : cases) {
        EXPECT_EQ(check(c.bytes, c.expected), c.error) << c.name;
    }
}

// Bit n becomes id n, in ascending order. 0x00F00001 has bits 0 and 20 to 23 set, and only bit 0
// yields an id.
TEST(Ns1Frames, SpotMaskBitsBecomeIds) {
    EXPECT_EQ(idsFromMask(0xC0), (std::vector<int>{6, 7}));
    EXPECT_EQ(idsFromMask(0), (std::vector<int>{}));
    // Only bits 0 to 19 are spots.
    EXPECT_EQ(idsFromMask(0x00F00001), (std::vector<int>{0}));
}

namespace {
// Holds every output of one decodeReport call together, so a case can check kind, pose, spots,
// magnitudes and error at once.
struct Decoded {
    ReportKind kind;
    PoseReport pose;
    SpotPositionReport spots;
    MagnitudeReport magnitudes;
    std::string error;
};

// Without spot or magnitude ids, spot-position and magnitude packets have no slots to fill.
Decoded decode(const Bytes& packet, std::vector<int> spotIds = {}, std::vector<int> magIds = {}) {
    Decoded d;
    d.kind = decodeReport(packet.data(), packet.size(), spotIds, magIds, d.pose, d.spots,
                          d.magnitudes, d.error);
    return d;
}
} // namespace

// Byte 3 is the report type (5 for a pose) and byte 4 the spot status. Status 3 gives two good
// spots and r = 0.
TEST(Ns1Reports, PoseWithBothSpotsAndWithOne) {
    // x = -2 mm, y = 1000 mm, theta = 8192 * 2^-13 = 1 rad, magnitudes 0x1234 and 0xFFFF.
    const Decoded both =
        decode(sealed({0, 0, 0, 5, 3, 0xFF, 0xFE, 0x03, 0xE8, 0x20, 0x00, 0x12, 0x34, 0xFF, 0xFF}));
    ASSERT_EQ(both.kind, ReportKind::Pose);
    EXPECT_EQ(both.pose.pose_x, -2);
    EXPECT_EQ(both.pose.pose_y, 1000);
    EXPECT_EQ(both.pose.r, 0);
    EXPECT_FLOAT_EQ(both.pose.pose_theta, 1.0f);
    EXPECT_EQ(both.pose.numGoodSpots, 2);
    EXPECT_EQ(both.pose.spot0_mag, 0x1234);
    EXPECT_EQ(both.pose.spot1_mag, 0xFFFF);

    // Spot status 1: no position, r from bytes 5-6, one good spot; negative theta.
    const Decoded one =
        decode(sealed({0, 0, 0, 5, 1, 0x01, 0x02, 0x03, 0xE8, 0xE0, 0x00, 0, 1, 0, 2}));
    ASSERT_EQ(one.kind, ReportKind::Pose);
    EXPECT_EQ(one.pose.pose_x, 0);
    EXPECT_EQ(one.pose.pose_y, 0);
    EXPECT_EQ(one.pose.r, 0x0102);
    EXPECT_EQ(one.pose.numGoodSpots, 1);
    // Theta 0xE000 read as signed 16 bits is -8192, and -8192 × 2^-13 gives -1 rad.
    EXPECT_FLOAT_EQ(one.pose.pose_theta, -1.0f);
}

TEST(Ns1Reports, SpotsAndMagnitudesGoToTheirIds) {
    // Each listed id takes six bytes after the type byte, as 16-bit big-endian a, b and c. Id 6
    // gets 1, 2, 3 and id 7 gets 0x1000, 0x2000, 0x3000. Ids not listed stay 0.
    const Decoded spots =
        decode(sealed({0, 0, 0, 3, 0, 1, 0, 2, 0, 3, 0x10, 0, 0x20, 0, 0x30, 0}), {6, 7});
    ASSERT_EQ(spots.kind, ReportKind::SpotPositions);
    EXPECT_EQ(spots.spots.a[6], 1);
    EXPECT_EQ(spots.spots.b[6], 2);
    EXPECT_EQ(spots.spots.c[6], 3);
    EXPECT_EQ(spots.spots.a[7], 0x1000);
    EXPECT_EQ(spots.spots.c[7], 0x3000);
    EXPECT_EQ(spots.spots.a[0], 0);

    // Type 4 with id 19 reads 0x0100. The four bytes after it do not make the packet bad.
    const Decoded mags = decode(sealed({0, 0, 0, 4, 0x01, 0x00, 9, 9, 9, 9}), {}, {19});
    ASSERT_EQ(mags.kind, ReportKind::Magnitudes);
    EXPECT_EQ(mags.magnitudes.magnitude[19], 0x0100);
}

TEST(Ns1Reports, ShortAndUnknownPacketsAreRejectedByTheirLength) {
    struct {
        const char* name;
        Bytes packet;
        std::vector<int> spotIds;
        std::string error;
    } cases[] = {
        {"pose of 8 bytes", sealed({0, 0, 0, 5, 3, 0, 1, 0}), {}, "pose report has invalid length"},
        {"pose of 4 bytes", sealed({0, 0, 0, 5}), {}, "pose report has invalid length"},
        {"end without its flag", sealed({0, 0, 0, 6}), {}, "end of report has invalid length"},
        {"spots for one id too few",
         sealed({0, 0, 0, 3, 0, 1, 0, 2, 0, 3}),
         {1, 2},
         "spot position report has invalid length"},
        {"magnitudes too short",
         sealed({0, 0, 0, 4, 0, 1}),
         {1},
         "magnitude report has invalid length"},
        {"unknown type", sealed({0, 0, 0, 9, 0}), {}, "Received unhandled packet"},
        {"no type byte", sealed({0, 0, 0}), {}, "Received unhandled packet"},
    };
    // Every case must come back as Bad with its exact text. This covers a pose cut to 8 or 4
    // bytes, an end of report (type 6) without its flag byte, and a type byte that is unknown or
    // missing.
    for (const auto& c : cases) {
        const Decoded d = decode(c.packet, c.spotIds);
        EXPECT_EQ(d.kind, ReportKind::Bad) << c.name;
        EXPECT_EQ(d.error, c.error) << c.name;
    }
}

// In an end-of-report packet only flag 3 means the report goes on. Flags 0 and 7 end it, and bytes
// after the flag are accepted.
TEST(Ns1Reports, EndOfReportUnlessTheFlagSaysThree) {
    EXPECT_EQ(decode(sealed({0, 0, 0, 6, 0})).kind, ReportKind::EndOfReport);
    EXPECT_EQ(decode(sealed({0, 0, 0, 6, 7, 1, 2})).kind, ReportKind::EndOfReport);
    EXPECT_EQ(decode(sealed({0, 0, 0, 6, 3})).kind, ReportKind::ReportGoesOn);
}

namespace {

// A report as one line: its kind and what tells it apart, or its errors.
std::string summary(const Received& r) {
    // Only the Bad case falls through to the loop. It joins the errors as "bad: first, second".
    std::string text;
    switch (r.kind) {
    case ReportKind::Pose:
        return "pose " + std::to_string(r.pose.pose_x) + " " + std::to_string(r.pose.pose_y);
    case ReportKind::SpotPositions:
        return "spots " + std::to_string(r.spots.a[6]) + " " + std::to_string(r.spots.a[7]);
    case ReportKind::Magnitudes:
        return "magnitudes";
    case ReportKind::EndOfReport:
        return "end";
    case ReportKind::ReportGoesOn:
        return "goes on";
    case ReportKind::Bad:
        break;
    }
    for (const std::string& e : r.errors) {
        text += (text.empty() ? "bad: " : ", ") + e;
    }
    return text;
}

// Puts the packets back to back into one stream, as a line would carry them.
Bytes joined(std::initializer_list<Bytes> packets) {
    Bytes out;
    for (const Bytes& p : packets) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Gives feedInChunks a source with data() and size() over an owned byte vector.
struct ByteStream {
    const unsigned char* data() const { return bytes.data(); }
    size_t size() const { return bytes.size(); }
    Bytes bytes;
};

} // namespace

TEST(Ns1Reports, ReaderTakesPacketsAsTheyComeAndStopsWhereFramingIsLost) {
    const Bytes pose = sealed({0, 0, 0, 5, 3, 0xFF, 0xFE, 0x03, 0xE8, 0x20, 0x00, 0, 1, 0, 2});
    const Bytes spots = sealed({0, 0, 0, 3, 0, 1, 0, 2, 0, 3, 0x10, 0, 0x20, 0, 0x30, 0});
    const Bytes end = sealed({0, 0, 0, 6, 0});
    Bytes badSum = end;
    // Adding 5 to the checksum byte makes the sum 0xFF + 5 = 0x104, which is 0x04 in eight bits.
    badSum[2] = static_cast<unsigned char>(badSum[2] + 5); // sums to 0x04
    struct {
        const char* name;
        Bytes stream;
        std::vector<std::string> reports;
    } cases[] = {
        {"a report stream", joined({spots, pose, end}), {"spots 1 4096", "pose -2 1000", "end"}},
        {"a bad packet costs only itself",
         joined({badSum, pose}),
         {"bad: Checksum error, Packet has errors", "pose -2 1000"}},
        {"a bad length byte ends the stream",
         joined({Bytes{0, 2, 0}, pose}),
         {"bad: Invalid packet length: 2"}},
    };
    for (const auto& c : cases) {
        // Every chunk size in FeedChunks must give the same reports, including packets split
        // across chunks.
        for (int chunk : testkit::FeedChunks) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            // Ids 6 and 7 let the spots packet decode as "spots 1 4096".
            ReportReader reader({6, 7}, {});
            // After an error that sticks the reader answers Error for ever: take one only.
            bool stuck = false;
            const auto got = testkit::feedInChunks<std::string>(
                reader, ByteStream{c.stream}, chunk, [&](ReportReader& r, std::string& line) {
                    Received report;
                    // Returning false on NeedMore makes the feeder supply the next chunk. Once
                    // stuck, no further report is taken.
                    if (stuck || r.next(report) == ReportReader::Result::NeedMore) {
                        return false;
                    }
                    stuck = r.hasError();
                    line = summary(report);
                    return true;
                });
            EXPECT_EQ(got, c.reports);
        }
    }
}

// The read function gives exactly the bytes asked for. If fewer remain, it takes the rest and
// fails, so every case ends. With two packets, each call must stop at its own end. {0,5} runs out
// inside the 3-byte header. {0,15,0,5} gets its header, but length 15 asks for 12 more bytes and
// only one is there.
TEST(Ns1Reports, ReceiveNeverReadsPastAPacketAndNamesTheMissingPart) {
    const Bytes end = sealed({0, 0, 0, 6, 0});
    struct {
        const char* name;
        Bytes line;
        std::vector<std::string> reports; // one receiveReport each
    } cases[] = {
        {"two packets, one at a time", joined({end, sealed({0, 0, 0, 6, 3})}), {"end", "goes on"}},
        {"a line that ends inside the header",
         Bytes{0, 5},
         {"bad: Error reading the first 3 bytes of packet"}},
        {"a line that ends inside the packet",
         Bytes{0, 15, 0, 5},
         {"bad: Error reading rest of packet"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t pos = 0;
        const ReadFunction read = [&](unsigned char* buffer, size_t length) {
            if (c.line.size() - pos < length) {
                pos = c.line.size();
                return false;
            }
            std::memcpy(buffer, c.line.data() + pos, length);
            pos += length;
            return true;
        };
        std::vector<std::string> got;
        while (pos < c.line.size()) {
            // Calls receiveReport repeatedly until the line is used up, one call per expected
            // report.
            got.push_back(summary(receiveReport(read, {}, {})));
        }
        EXPECT_EQ(got, c.reports);
    }
}
