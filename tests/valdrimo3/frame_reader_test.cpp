// The frame reader on its own: streams fed in chunks of 1, 7 and all bytes give the same frames
// and the same errors, damage costs only the frame it is in, and a line is never read past the
// frame being read.
#include "Bytes.h"
#include "chunkfeed.h"

#include "zel/valdrimo3/serialio/FrameReader.h"
#include "zel/valdrimo3/serialio/utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zel::valdrimo3::serialio::FrameReader;
using zel::valdrimo3::serialio::makeFrame;

namespace {

// Every result but NeedMore, as text: "frame <body hex>", "error <text>" or "gave up".
std::vector<std::string> events(const QByteArray& stream, int chunk, int maxRepeats) {
    FrameReader reader(maxRepeats);
    return testkit::feedInChunks<std::string>(
        reader, stream, chunk, [](FrameReader& r, std::string& event) {
            QByteArray body;
            switch (r.next(body)) {
            case FrameReader::Result::NeedMore:
                return false;
            case FrameReader::Result::Frame:
                event = "frame " + hexOf(body);
                break;
            case FrameReader::Result::Error:
                event = "error " + r.errorString().toStdString();
                break;
            case FrameReader::Result::GaveUp:
                event = "gave up";
                break;
            }
            return true;
        });
}

const QByteArray bumper = makeFrame(hex("25 01 01"));

} // namespace

TEST(FrameReader, DamageCostsOnlyItsOwnFrame) {
    // 85 body bytes (length byte 0x55) with 0xAA and 0x55 in them: escapes in every field.
    const QByteArray escaped = hex("23 01 AA FA 50") + QByteArray(80, 'U');
    struct Case {
        const char* name;
        QByteArray stream;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"noise, then frames back to back",
         hex("01 02 55 03 FF 00 7E") + bumper + makeFrame(escaped),
         {"frame 25 01 01", "frame " + hexOf(escaped)}},
        {"empty frame", hex("AA 00 00 00 00"), {"frame "}},
        {"head inside a frame starts the next",
         bumper.left(4) + bumper,
         {"error Found HEAD in message body", "frame 25 01 01"}},
        {"escape before a head",
         hex("AA 03 00 25 55") + bumper,
         {"error Found HEAD in message body", "frame 25 01 01"}},
        {"escape before a plain byte",
         hex("AA 03 00 25 55 01") + bumper,
         {"error Invalid escape sequence 0x55 0x01", "frame 25 01 01"}},
        {"the longest length, broken by the next head",
         hex("AA FF FF") + bumper,
         {"error Found HEAD in message body", "frame 25 01 01"}},
        {"wrong checksum",
         makeFrame(hex("23 01 01")).replace(6, 1, "\x01") + bumper,
         {"error Checksum mismatch - read:ff01 calculated:ffd8", "frame 25 01 01"}},
    };
    for (const Case& c : cases) {
        for (int chunk : testkit::FeedChunks) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            EXPECT_EQ(events(c.stream, chunk, FrameReader::NoRepeatLimit), c.events);
            EXPECT_EQ(events(c.stream, chunk, 100), c.events);
        }
    }
}

TEST(FrameReader, RepeatLimitGivesUpAndDropsTheNextByteEvenAHead) {
    struct Case {
        const char* name;
        QByteArray stream;
        std::vector<std::string> limited;
    };
    QByteArray scattered; // repeats count over the whole hunt, not only in a row
    for (int i = 0; i < 51; ++i) {
        scattered += hex("11 11 22 22");
    }
    const Case cases[] = {
        {"101 repeats, a dropped byte, a frame",
         QByteArray(102, '\0') + bumper,
         {"gave up", "frame 25 01 01"}},
        {"101 repeats, then the head is the dropped byte",
         QByteArray(101, '\0') + bumper,
         {"gave up"}},
        {"scattered repeats", scattered + bumper, {"gave up", "frame 25 01 01"}},
        {"100 repeats are allowed", QByteArray(100, '\x07') + bumper, {"frame 25 01 01"}},
    };
    for (const Case& c : cases) {
        for (int chunk : testkit::FeedChunks) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            EXPECT_EQ(events(c.stream, chunk, 100), c.limited);
            EXPECT_EQ(events(c.stream, chunk, FrameReader::NoRepeatLimit),
                      std::vector<std::string>{"frame 25 01 01"});
        }
    }
}

TEST(FrameReader, WantedNeverReachesIntoTheNextFrameAndCutDropsAFrameBegun) {
    // Handing over exactly what the reader wants takes one frame and not a byte more.
    const QByteArray first = makeFrame(hex("23 01 AA") + QByteArray(2, 'U'));
    const QByteArray line = first + bumper;
    FrameReader reader;
    QByteArray body;
    int at = 0;
    FrameReader::Result result = FrameReader::Result::NeedMore;
    while (result == FrameReader::Result::NeedMore && at < line.size()) {
        const int n = reader.wanted();
        ASSERT_GT(n, 0);
        reader.append(line.mid(at, n));
        at += n;
        result = reader.next(body);
    }
    EXPECT_EQ(result, FrameReader::Result::Frame);
    EXPECT_EQ(at, first.size());
    EXPECT_EQ(reader.buffered(), 0);

    // A frame cut short by a quiet line is lost; what comes of it later is noise.
    EXPECT_FALSE(reader.cut()); // nothing begun
    reader.append(bumper.left(4));
    EXPECT_EQ(reader.next(body), FrameReader::Result::NeedMore);
    EXPECT_TRUE(reader.cut());
    reader.append(bumper.mid(4) + bumper);
    EXPECT_EQ(reader.next(body), FrameReader::Result::Frame);
    EXPECT_EQ(hexOf(body), "25 01 01");
    EXPECT_EQ(reader.next(body), FrameReader::Result::NeedMore);
}
