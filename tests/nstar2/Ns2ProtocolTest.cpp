// The tag protocol without a device: frame builder against worked bytes, the frame reader over
// byte streams (escapes, checksums, hunting, caps), the tag decoder table, text forms, searches
// and the pose under the strongest pair of spots.

#include "chunkfeed.h"
#include "sim/nstar/NstarSim.h"
#include "zel/nstar2/Com.h"
#include "zel/nstar2/Convert.h"
#include "zel/nstar2/FrameReader.h"
#include "zel/nstar2/Parser.h"
#include "zel/nstar2/Pose.h"
#include "zel/nstar2/Producer.h"
#include "zel/nstar2/Tag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace zel::nstar2;
using namespace zel::nstar2::tag;

namespace {

// Spaces are removed before decoding, so the test tables can group bytes for reading, as in "AA 02
// 00".
QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// A link that keeps its log.
class Recorder : public Com {
public:
    // log() is const in Com, so lines is mutable to let it record.
    void log(const char* text) const override { lines.push_back(text); }
    std::string all() const {
        std::string out;
        for (const auto& line : lines) {
            out += line + "\n";
        }
        return out;
    }
    mutable std::vector<std::string> lines;
};

// A reader over fixed bytes: reads what is left, then times out.
struct Stream {
    explicit Stream(const QByteArray& bytes) : bytes(bytes) {}
    // Each read copies as many remaining bytes as fit and returns that count; once pos reaches the
    // end it returns 0, which the parser meets as a read that got nothing. pos stays public so
    // tests can check how far the parser read.
    Parser::ReadFunction reader() {
        return [this](unsigned char* buffer, unsigned int count) {
            unsigned int n = 0;
            while (n < count && pos < bytes.size()) {
                buffer[n++] = static_cast<unsigned char>(bytes[pos++]);
            }
            return static_cast<int>(n);
        };
    }
    QByteArray bytes;
    int pos = 0;
};

// Every result of a frame reader fed in chunks: "frame <body hex>" or "error <text>".
std::vector<std::string> readerEvents(const QByteArray& stream, int chunk) {
    // A NeedMore result ends the inner loop so the next chunk is fed; a frame or an error becomes
    // one event, so the list shows the order of results whatever the chunk size.
    FrameReader reader;
    return testkit::feedInChunks<std::string>(
        reader, stream, chunk, [](FrameReader& r, std::string& event) {
            QByteArray body;
            switch (r.next(body)) {
            case FrameReader::Result::NeedMore:
                return false;
            case FrameReader::Result::Frame:
                event = "frame " + body.toHex(' ').toUpper().toStdString();
                break;
            case FrameReader::Result::Error:
                event = "error " + r.errorString().toStdString();
                break;
            }
            return true;
        });
}

} // namespace

// The first case shows the layout: start byte AA, length 02 00 little endian (2), body 21 00, then
// the checksum 0xFFDD low byte first as DD FF.
TEST(Ns2Frames, WorkedRequestFrames) {
    Producer producer(nullptr, nullptr);
    EXPECT_EQ(producer.produce(TagList{TagPointer(new WaitNextMeas)}), hex("AA 02 00 21 00 DD FF"));
    EXPECT_EQ(producer.produce_set_automatic_report(true), hex("AA 05 00 01 03 15 01 01 E0 FF"));
    EXPECT_EQ(producer.produce_set_automatic_report(false), hex("AA 04 00 01 02 15 00 E4 FF"));
    EXPECT_EQ(producer.produce_startup(),
              hex("AA 12 00 21 00 02 0E 19 00 1A 00 1B 00 08 00 17 00 43 00 18 00 F5 FE"));
    EXPECT_EQ(producer.produce_set_nodeids({3025, 3925, 3125, 4025, 3225, 4125}),
              hex("AA 13 00 01 11 12 01 06 13 0C D1 0B 55 75 0F 35 0C B9 0F 99 0C 1D 10 88 FC"));
    // get info asks for five more values, in this order, inside the same request.
    const TagList info = Tag::decode(QByteArray()); // empty body decodes to nothing
    EXPECT_TRUE(info.isEmpty());
    // mid(1, 30) skips the start byte and compares the length bytes 1C 00 (28) and the 28-byte
    // body, leaving out the checksum.
    EXPECT_EQ(producer.produce_get_info().mid(1, 30),
              hex("1C 00 21 00 02 18 19 00 1A 00 1B 00 08 00 17 00 43 00 18 00"
                  " 10 00 0F 00 11 00 12 00 13 00"));
}

TEST(Ns2Frames, EncodersOfSingleTags) {
    // 115200 is 0x0001C200, written low byte first after the tag id 0A and its length 04.
    EXPECT_EQ(SerialBaudrate(115200).encode(), hex("0A 04 00 C2 01 00"));
    EXPECT_EQ(NumberSpots(6).encode(), hex("12 01 06"));
    // With zero spots this tag is written with no value byte, while MeasNumberSpots(0) keeps its
    // one byte of 0.
    EXPECT_EQ(NumberSpots(0).encode(), hex("12 00"));
    EXPECT_EQ(MeasNumberSpots(0).encode(), hex("26 01 00"));
    EXPECT_EQ(SpotId({1, 0x0201}).encode(), hex("13 04 01 00 01 02"));
    EXPECT_EQ(ReportAuto(0).encode(), hex("15 00"));
    EXPECT_EQ(Status().encode(), hex("07 00"));
    EXPECT_EQ(Response().encode(), hex("03 00"));
    // These measurement tags encode to no bytes at all.
    EXPECT_TRUE(MeasSpotPosition().encode().isEmpty());
    EXPECT_TRUE(MeasRange().encode().isEmpty());
    // A container puts the low byte of its children's length in front.
    EXPECT_EQ(SetParams({TagPointer(new Range), TagPointer(new SamplePeriod)}).encode(),
              hex("01 04 0F 00 11 00"));
}

TEST(Ns2Frames, ChecksumIsTheNegatedByteSum) {
    EXPECT_EQ(calculate_checksum(QByteArray()), 0);
    // Worked: 0x02 + 0x21 = 0x23, and its 16-bit negation is 0xFFDD.
    EXPECT_EQ(calculate_checksum(hex("02 00 21 00")), 0xFFDD);
    EXPECT_EQ(calculate_checksum(hex("00 01")), 0xFFFF);
    // 256 bytes of 0xFF: sum 0xFF00, negation 0x0100.
    EXPECT_EQ(calculate_checksum(QByteArray(256, '\xFF')), 0x0100);
    Parser parser(Parser::ReadFunction(), nullptr);
    // The Parser's checksum of the body alone matches the free function over length and body,
    // 0xFFDD.
    EXPECT_EQ(parser.calculate_checksum(hex("21 00")), 0xFFDD);
}

TEST(Ns2Frames, EscapedBytesEverywhereAfterTheStart) {
    Producer producer(nullptr, nullptr);
    // A body byte 0xAA goes out as 55 8A.
    const QByteArray frame = producer.produce(TagList{TagPointer(new SpotId({0xAA}))});
    // The test data fits escape byte 55 followed by the byte XOR 0x20: 0xAA goes out as 8A here,
    // and in the chunked table 55 01 reads back as 0x21.
    EXPECT_TRUE(frame.contains(hex("55 8A")));
    // Only the leading start byte stays raw.
    EXPECT_EQ(frame.count(static_cast<char>(0xAA)), 1);

    // A body of 0x55 bytes: length, body and checksum all read back through the escapes.
    for (int length : {0x55, 0xAA}) {
        // Lengths 0x55 and 0xAA put an escape or start value into the length field itself; the
        // body is tag 0x19, a length byte of length - 2, then that many 0x55 bytes, so the whole
        // body is exactly length bytes.
        const QByteArray body = hex("19") + QByteArray(1, static_cast<char>(length - 2)) +
                                QByteArray(length - 2, '\x55');
        const QByteArray wire = simnstar::Ns2::frame(body);
        Stream stream(wire);
        Recorder com;
        Parser parser(stream.reader(), &com);
        const TagList tags = parser.parse();
        ASSERT_EQ(tags.size(), 1) << length << com.all();
        EXPECT_EQ(tags[0].dynamicCast<HwVersion>()->text, QString(length - 2, QLatin1Char('U')));
        // The parser consumed exactly the frame, no byte more or less, so the escapes were counted
        // right.
        EXPECT_EQ(stream.pos, wire.size());
    }
}

TEST(Ns2Reader, BadFramesAreDroppedAndTheNextIsRead) {
    const QByteArray good = simnstar::Ns2::frame(hex("07 02 00 00"));
    struct {
        const char* name;
        QByteArray before;
        std::string message;
    } cases[] = {
        {"checksum", simnstar::Ns2::frame(hex("07 02 00 00"), true),
         "Error: Checksum mismatch - read:fef2 calculated:fff3"},
        {"unknown tag", simnstar::Ns2::frame(hex("07 01 00 1B 00")),
         "Error: Tag 27 not supported yet"},
        {"tag runs past the body", simnstar::Ns2::frame(hex("35 10 00 00 00 00")),
         "Error: MeasSpotPosition length=16 but only 4 bytes left in body"},
    };
    for (const auto& c : cases) {
        // Each broken frame is followed by three stray bytes and then the good frame, so the
        // second parse must hunt past the noise to the good frame's start byte.
        Stream stream(c.before + hex("01 02 03") + good);
        Recorder com;
        Parser parser(stream.reader(), &com);
        // The first parse gives nothing and logs exactly one line, the case's message.
        EXPECT_TRUE(parser.parse().isEmpty()) << c.name;
        EXPECT_EQ(com.all(), c.message + "\n") << c.name;
        const TagList next = parser.parse();
        ASSERT_EQ(next.size(), 1) << c.name; // a whole frame, nothing of the broken one
        EXPECT_EQ(next[0]->id, STATUS);
    }
}

TEST(Ns2Reader, HuntingEndsOnRepeatsOrEndlessNoise) {
    // 101 equal bytes (the first compared with 0) before the start byte.
    {
        Stream stream(QByteArray(102, '\0') + simnstar::Ns2::frame(hex("07 01 00")));
        Recorder com;
        Parser parser(stream.reader(), &com);
        EXPECT_TRUE(parser.parse().isEmpty());
        EXPECT_EQ(com.all(), "Error: Error reading 1 byte\n");
    }
    // Differing noise is skipped...
    {
        QByteArray noise;
        // Bytes alternate 1 and 2, so no two neighbours match and the repeat rule never ends the
        // hunt.
        for (int i = 0; i < 1000; ++i) {
            noise.append(static_cast<char>(1 + i % 2));
        }
        Stream stream(noise + simnstar::Ns2::frame(hex("07 01 00")));
        Parser parser(stream.reader(), nullptr);
        EXPECT_EQ(parser.parse().size(), 1);
    }
    // ...but not for ever: a sensor that never sends a start byte cannot hold the reader.
    {
        QByteArray noise;
        for (int i = 0; i < Parser::maxSkippedBytes + 10; ++i) {
            noise.append(static_cast<char>(1 + i % 2));
        }
        Stream stream(noise);
        Recorder com;
        Parser parser(stream.reader(), &com);
        EXPECT_TRUE(parser.parse().isEmpty());
        // The parser stops within two bytes of the cap instead of draining the whole stream.
        EXPECT_LE(stream.pos, Parser::maxSkippedBytes + 2);
        EXPECT_EQ(com.all(), "Error: No start byte in 4096 bytes\n");
    }
}

TEST(Ns2Reader, ChunkedStreamsKeepTheProtocolsOwnErrorRules) {
    const QByteArray good = simnstar::Ns2::frame(hex("07 02 00 00"));
    QByteArray noise;
    // i runs up to maxSkippedBytes inclusive, one byte past the cap, so the hunt fails yet the
    // good frame after the noise is still read whole.
    for (int i = 0; i <= FrameReader::maxSkippedBytes; ++i) {
        noise.append(static_cast<char>(1 + i % 2));
    }
    struct {
        const char* name;
        QByteArray stream;
        std::vector<std::string> events;
    } cases[] = {
        {"escaped start and escape bytes",
         simnstar::Ns2::frame(hex("19 02 AA 55")) + good,
         {"frame 19 02 AA 55", "frame 07 02 00 00"}},
        {"a raw start byte inside a frame is a body byte",
         hex("AA 03 00 19 01 AA 39 FF") + good,
         {"frame 19 01 AA", "frame 07 02 00 00"}},
        {"an escape before any byte flips it",
         hex("AA 03 00 19 01 55 01 C2 FF"),
         {"frame 19 01 21"}},
        {"checksum",
         simnstar::Ns2::frame(hex("07 02 00 00"), true) + good,
         {"error Checksum mismatch - read:fef2 calculated:fff3", "frame 07 02 00 00"}},
        {"length cap",
         hex("AA FF FF") + good,
         {"error Package length 65535 too large", "frame 07 02 00 00"}},
        {"101 repeats; the start byte after them stays",
         QByteArray(101, '\0') + good,
         {"error Error reading 1 byte", "frame 07 02 00 00"}},
        {"endless noise", noise + good, {"error No start byte in 4096 bytes", "frame 07 02 00 00"}},
    };
    for (const auto& c : cases) {
        // Every case is fed at each chunk size of testkit::FeedChunks, and a frame split at any of
        // those sizes must give the same events.
        for (int chunk : testkit::FeedChunks) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            EXPECT_EQ(readerEvents(c.stream, chunk), c.events);
        }
    }
}

TEST(Ns2Reader, LengthIsCappedBeforeTheBodyIsRead) {
    Stream stream(hex("AA FF FF") + QByteArray(100, '\x01'));
    Recorder com;
    Parser parser(stream.reader(), &com);
    EXPECT_TRUE(parser.parse().isEmpty());
    // Only the start byte and the two length bytes were taken; once 65535 was over the cap the 100
    // bytes after them were not read.
    EXPECT_EQ(stream.pos, 3);
    EXPECT_EQ(com.all(), "Error: Package length 65535 too large\n");
}

TEST(Ns2Reader, VerboseDumpsAndTagTexts) {
    Stream stream(simnstar::Ns2::frame(hex("0F 01 FF")));
    Recorder com;
    // At verbosity 2 the parser logs the length, a hex dump of the whole frame marked "<<", and
    // each tag's text; the producer logs its frames marked ">>".
    com.setVerbosity(2);
    Parser parser(stream.reader(), &com);
    ASSERT_EQ(parser.parse().size(), 1);
    ASSERT_EQ(com.lines.size(), 3u);
    EXPECT_EQ(com.lines[0], "Package length: 3");
    EXPECT_EQ(com.lines[1], "<< aa 03 00 0f 01 ff ee fe\n");
    EXPECT_EQ(com.lines[2], "TAG_RANGE: -1");

    Producer producer(nullptr, &com);
    com.lines.clear();
    producer.produce_startup();
    ASSERT_EQ(com.lines.size(), 1u);
    // The 23-byte startup frame (start byte and two length bytes, 18 body bytes, 2 checksum bytes)
    // wraps after 20 bytes per dump line.
    EXPECT_EQ(com.lines[0], ">> aa 12 00 21 00 02 0e 19 00 1a 00 1b 00 08 00 17 00 43 00 18\n"
                            ">> 00 f5 fe\n");
}

TEST(Ns2Tags, DecodeTable) {
    // Worked rows: a one-byte status reads condition 0; the serial number's first two bytes are a
    // little-endian 16-bit value and the next four a 32-bit one (34 12 gives 0x1234, 78 56 BC 9A
    // gives 0x9abc5678); a hardware version stops at its first zero byte.
    struct {
        const char* name;
        const char* bytes;
        std::string text; // print() of the only tag, or the exception's message
    } cases[] = {
        {"range -1", "0F 01 FF", "TAG_RANGE: -1"},
        {"sample period", "11 02 E8 03", "TAG_SAMPLE_PERIOD: 1000"},
        {"calibration latency unsigned", "33 04 FF FF FF FF",
         "TAG_MEAS_CALIBRATION_LATENCY: 4294967295"},
        {"measurement latency", "34 02 01 01", "TAG_MEAS_MEASUREMENT_LATENCY: 257"},
        {"number spots", "12 01 06", "TAG_NUMBER_SPOTS: 6"},
        {"status", "07 02 05 09", "TAG_STATUS: {\n    status: 5,\n    condition: 9,\n    }"},
        {"status of one byte", "07 01 04",
         "TAG_STATUS: {\n    status: 4,\n    condition: 0,\n    }"},
        {"hw version up to zero", "19 05 41 42 00 43 44", "TAG_HW_VERSION: AB"},
        {"latin1 date", "08 02 E9 31", "TAG_DATE_TIME: \u00e91"},
        {"serial number", "18 06 34 12 78 56 BC 9A", "TAG_SERIAL_NUMBER: 0x1234-0x9abc5678"},
        {"serial number small bytes", "18 06 01 FF 00 00 0A 00",
         "TAG_SERIAL_NUMBER: 0xff01-0x000a0000"},
        {"spot ids", "13 04 D1 0B 55 0F", "TAG_SPOT_ID: [\n    3025,\n    3925,\n    ]"},
        {"no spot ids", "13 00", "TAG_SPOT_ID: [\n    ]"},
        {"intensities", "25 08 00 00 80 3F 00 00 20 C1", "TAG_MEAS_INTENSITY: [ 1 -10 ]"},
        {"empty spot positions", "35 00",
         "TAG_MEAS_SPOT_POSITION:\n   id         x         y   mag\nPOSES:\n           x           "
         " y        theta"},
        {"response indents its children", "03 07 0F 01 02 13 02 01 00",
         "TAG_RESPONSE:\n    TAG_RANGE: 2\n    TAG_SPOT_ID: [\n        1,\n        ]"},
        {"spot positions 12 bytes", "35 0C 00 00 00 00 00 00 00 00 00 00 00 00",
         "MeasSpotPosition length=12 not allowed"},
        {"range of 2 bytes", "0F 02 00 00", "Range length=2 not allowed"},
        {"serial number of 5", "18 05 00 00 00 00 00", "SerialNumber length=5 not allowed"},
        {"empty report", "04 00", "Report length=0 not allowed"},
        {"odd spot ids", "13 03 00 00 00", "SpotId length=3 not allowed"},
        {"status without length", "07", "Error getting length of Status tag"},
        {"runs past the end", "19 09 41 42", "HwVersion length=9 but only 2 bytes left in body"},
        {"request-only id", "1B 00", "Tag 27 not supported yet"},
        {"set params", "01 00", "Tag 1 not supported yet"},
        {"unknown inside a container", "04 02 15 00", "Tag 21 not supported yet"},
    };
    // Each row either decodes to exactly one tag whose print() must match, or makes decode throw a
    // TagException whose message is compared; a row decoding to another number of tags stops the
    // test at the ASSERT.
    for (const auto& c : cases) {
        std::string text;
        try {
            const TagList tags = Tag::decode(hex(c.bytes));
            ASSERT_EQ(tags.size(), 1) << c.name;
            text = tags[0]->print().toStdString();
        } catch (const TagException& e) {
            text = e.getMessage();
        }
        EXPECT_EQ(text, c.text) << c.name;
    }
}

TEST(Ns2Tags, SpotReadingsAndTheirPoses) {
    // x bytes 01 80 are -32767: exactly -1; 00 80 (-32768) lies just below.
    const TagList tags = Tag::decode(hex("35 18  01 00 01 80 FF 7F 10 00  02 00 00 80 00 00 20 00"
                                         "  03 00 00 00 00 00 FF FF"));
    // Length 0x18 is 24 bytes: three readings of 8 bytes each, id, x, y and mag as 16-bit
    // little-endian values.
    const auto spots = tags[0].dynamicCast<MeasSpotPosition>();
    ASSERT_EQ(spots->readings.size(), 3);
    // The values fit x as the signed 16-bit value over 32767: 0x8001 gives -1 and 0x7FFF gives 1,
    // while 0x8000 falls below -1.
    EXPECT_EQ(spots->readings[0].x, -1.0f);
    EXPECT_EQ(spots->readings[0].y, 1.0f);
    EXPECT_LT(spots->readings[1].x, -1.0f);
    EXPECT_EQ(spots->readings[2].mag, 65535);
    const std::string text = spots->print().toStdString();
    // The row of reading 0 shows its id 1, x and y to six places and mag 0x0010, which is 16.
    EXPECT_NE(text.find("\n    1 -1.000000  1.000000    16"), std::string::npos) << text;
    // One pose line for the pair (0, 1); the third reading has no partner.
    const size_t poses = text.find("POSES:");
    ASSERT_NE(poses, std::string::npos);
    // Two line breaks follow "POSES:": one ends the column header, one ends the single pose line.
    EXPECT_EQ(std::count(text.begin() + poses, text.end(), '\n'), 2) << text;
}

TEST(Ns2Tags, SearchesAreDepthFirstInListOrder) {
    // Report{Response{Status 1}}, Status 2, HwVersion "A".
    const TagList tags = Tag::decode(hex("04 06 03 04 07 02 01 00  07 01 02  19 01 41"));
    ASSERT_EQ(tags.size(), 3);
    // Depth first: Status 1 nested in Report and Response is found before the top-level Status 2,
    // which only mid(1), dropping the report, reaches.
    ASSERT_TRUE(get_status(tags));
    EXPECT_EQ(get_status(tags)->status, 1);
    EXPECT_EQ(get_status(tags.mid(1))->status, 2);
    ASSERT_TRUE(get_hw_version(tags));
    EXPECT_EQ(get_hw_version(tags)->text, QStringLiteral("A"));
    EXPECT_FALSE(get_meas_spot_position(tags));
    EXPECT_FALSE(get_status(TagList()));
}

TEST(Ns2Conversions, LittleEndianNumbers) {
    const QByteArray bytes = hex("FE FF 00 80");
    EXPECT_EQ(decodeUInt16(bytes), 0xFFFE);
    EXPECT_EQ(decodeInt16(bytes), -2);
    EXPECT_EQ(decodeUInt32(bytes), 0x8000FFFEu);
    // 0x2000 is 8192, which is 1.0 with 13 fraction bits.
    EXPECT_FLOAT_EQ(decodeFloatQ3_13(hex("00 20")), 1.0f);
    EXPECT_FLOAT_EQ(decodeFloat_int16(hex("FF 7F")), 1.0f);
    // 00 00 80 3F is the IEEE 754 single 1.0, low byte first.
    EXPECT_EQ(decodeFloat(hex("00 00 80 3F")), 1.0f);
    char out[6];
    // Each encoder returns the pointer just past its bytes, so calls chain into one buffer.
    EXPECT_EQ(encodeUInt16(out, 0x1234), out + 2);
    EXPECT_EQ(encodeUInt32(out + 2, 0xA1B2C3D4), out + 6);
    EXPECT_EQ(QByteArray(out, 6), hex("34 12 D4 C3 B2 A1"));
}

namespace {
struct Case {
    const char* name;
    std::vector<int> mags;
    unsigned short good;
    int room;
    unsigned short spot0;
    unsigned short spot1;
};
} // namespace

TEST(Ns2Pose, StrongestPairTable) {
    // The rows bear out one rule: the strongest reading, the first of equal ones, picks its pair
    // (0,1), (2,3) or (4,5); without a partner, or below the threshold 200 as a signed int,
    // nothing is good and room is 100, otherwise numGoodSpots is 2 and room is 3, 4 or 5 for that
    // pair. spot0_mag and spot1_mag give the pair either way, cut to 16 bits, so 70000 shows as
    // 4464 and -5 as 65531.
    const Case cases[] = {
        {"second pair strongest", {150, 90, 300, 310, 0, 0}, 2, 4, 300, 310},
        {"first of equal maxima", {250, 250, 250, 250, 250, 250}, 2, 3, 250, 250},
        {"too weak", {199, 10, 0, 0, 0, 0}, 0, 100, 199, 10},
        {"exactly the threshold", {0, 0, 0, 0, 10, 200}, 2, 5, 10, 200},
        {"no readings", {}, 0, 100, 0, 0},
        {"one reading", {500}, 0, 100, 500, 0},
        {"strongest unpaired at the end", {300, 300, 10, 10, 900}, 0, 100, 900, 0},
        {"odd count, strong pair first", {900, 800, 10}, 2, 3, 900, 800},
        {"magnitudes cut to 16 bits", {70000, 65536, 0, 0}, 2, 3, 4464, 0},
        {"negative magnitudes never win", {-5, -1}, 0, 100, 65531, 65535},
    };
    for (const Case& c : cases) {
        const int n = static_cast<int>(c.mags.size());
        // x runs 0, 0.1, 0.2 and so on with y fixed at 0.2; only the choice, the magnitudes and
        // the zero pose when nothing is good are checked.
        std::vector<float> x(n, 0.1f), y(n, 0.2f);
        for (int i = 0; i < n; ++i) {
            x[i] = 0.1f * i;
        }
        const SpotPose p = strongestPairPose(n, x.data(), y.data(), c.mags.data(), 2.0f, 200);
        EXPECT_EQ(p.numGoodSpots, c.good) << c.name;
        EXPECT_EQ(p.room, c.room) << c.name;
        EXPECT_EQ(p.spot0_mag, c.spot0) << c.name;
        EXPECT_EQ(p.spot1_mag, c.spot1) << c.name;
        if (c.good == 0) {
            EXPECT_EQ(p.pose.x, 0.0f) << c.name;
            EXPECT_EQ(p.pose.y, 0.0f) << c.name;
            EXPECT_EQ(p.pose.theta, 0.0f) << c.name;
        }
    }
}

TEST(Ns2Pose, WorkedPoseUnderAPair) {
    const float x[] = {0.1f, 0.3f};
    const float y[] = {0.2f, 0.2f};
    const int mag[] = {300, 300};
    const SpotPose p = strongestPairPose(2, x, y, mag, 2.0f, 200);
    EXPECT_EQ(p.pose.theta, 0.0f);
    EXPECT_TRUE(std::signbit(p.pose.theta)); // atan2(-0, 0.2)
    EXPECT_NEAR(p.pose.x, -0.69021, 1e-5);
    EXPECT_NEAR(p.pose.y, -0.69021, 1e-5);
    // The same pair with another calibration scales the position.
    const SpotPose q = strongestPairPose(2, x, y, mag, 1.0f, 200);
    // Halving the calibration from 2.0 to 1.0 doubles the position.
    EXPECT_NEAR(q.pose.x, 2 * p.pose.x, 1e-5);
    // A pair turned by a quarter: spot b straight "below" a.
    const float x2[] = {0.0f, 0.0f};
    const float y2[] = {0.1f, -0.1f};
    EXPECT_NEAR(strongestPairPose(2, x2, y2, mag, 2.0f, 200).pose.theta, M_PI / 2, 1e-6);
}

TEST(Ns2Pose, SimulatedReadingsGiveBackTheirPosition) {
    // The simulator's readings for a position, read back through the tag decoder.
    const simnstar::Position where{1.2, -0.4, 2.5};
    for (int room : {3, 4, 5}) {
        const QByteArray readings = simnstar::Ns2::spotReadings(where, room, 2.0f, {});
        // The readings are wrapped as a MEAS_SPOT_POSITION tag and decoded, so the round trip runs
        // through the same decoder as received frames.
        const auto spots = Tag::decode(simnstar::Ns2::tag(MEAS_SPOT_POSITION, readings))[0]
                               .dynamicCast<MeasSpotPosition>();
        std::vector<float> x, y;
        std::vector<int> mag;
        for (const auto& r : spots->readings) {
            x.push_back(r.x);
            y.push_back(r.y);
            mag.push_back(r.mag);
        }
        // Each of rooms 3, 4 and 5 must give back its room and the position and heading to within
        // 2e-3.
        const SpotPose p = strongestPairPose(6, x.data(), y.data(), mag.data(), 2.0f, 200);
        EXPECT_EQ(p.room, room);
        EXPECT_NEAR(p.pose.x, 1.2, 2e-3);
        EXPECT_NEAR(p.pose.y, -0.4, 2e-3);
        EXPECT_NEAR(p.pose.theta, 2.5, 2e-3);
    }
}
