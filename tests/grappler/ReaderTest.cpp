// The reader's framing over byte streams: synchronisation, split frames, resynchronisation
// after noise and bad checks, lengths that name no frame, and frames of a wrong length.

#include "zel/grappler/FrameReader.h"
#include "zel/grappler/USBProtocol.h"

#include "chunkfeed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zel::grappler;
using namespace zel::grappler::serial;

namespace {

// The three-byte keep-alive frame. The reader starts dispatching only after one of these.
const QByteArray keepAlive("\x03\xFF\xFD", 3);

// Low eight bits of each int become one byte.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray b;
    for (int v : values) {
        b.append(static_cast<char>(v));
    }
    return b;
}

// One short word per event, for tables.
std::string word(const ReaderEvent& e) {
    // Maps each event kind to the word used in the expected strings; an unmatched kind gives "?".
    switch (e.kind) {
    case ReaderEvent::CommunicationReady:
        return "ready";
    case ReaderEvent::KeepAlive:
        return "alive";
    case ReaderEvent::Error:
        return "error";
    case ReaderEvent::Dropped:
        return "dropped";
    case ReaderEvent::Status:
        return "status";
    case ReaderEvent::EnableMotors:
        return "motors";
    case ReaderEvent::StorePosition:
        return "store";
    case ReaderEvent::AllServoPositions:
        return "positions";
    case ReaderEvent::ServosDetected:
        return "detected";
    case ReaderEvent::AllAxesLimits:
        return "limits";
    case ReaderEvent::Info:
        return "info";
    }
    return "?";
}

// Feeds stream in chunks of chunk bytes (0: all at once); the events in order.
std::vector<ReaderEvent> feed(FrameReader& reader, const QByteArray& stream, int chunk = 0) {
    // The lambda treats any result other than Event as the end of what the reader can give from
    // the bytes it has so far.
    return testkit::feedInChunks<ReaderEvent>(
        reader, stream, chunk,
        [](FrameReader& r, ReaderEvent& e) { return r.next(e) == FrameReader::Result::Event; });
}

// Joins with single spaces, so no events give an empty string.
std::string words(const std::vector<ReaderEvent>& events) {
    std::string s;
    for (const auto& e : events) {
        s += (s.empty() ? "" : " ") + word(e);
    }
    return s;
}

// After reset, one keep-alive; its ready and alive events are thrown away. The reader returned is
// past synchronisation for tests about later frames.
FrameReader synchronised() {
    FrameReader reader;
    reader.reset();
    feed(reader, keepAlive);
    return reader;
}

// An AllServoPositions report with servo 0 at first and everything else zero, a 48-byte frame.
QByteArray positions(quint16 first) {
    QVector<quint16> p(9, 0);
    p[0] = first;
    return USBProtocol::encodeAllServoPositions(p, QVector<quint16>(9, 0));
}

} // namespace

// Until the first keep-alive the reader throws away what it reads, whole valid frames included.
// Then it reports ready, followed by the keep-alive itself. Each case runs once per chunk size in
// FeedChunks, so the result must not depend on where reads split the stream.
TEST(ArmReader, SynchronisesOnTheFirstKeepAliveOnly) {
    struct Case {
        const char* what;
        QByteArray stream;
        std::string events;
    } cases[] = {
        {"two bytes before", bytes({0, 0}) + keepAlive, "ready alive"},
        {"other frames before are discarded",
         USBProtocol::encodeInfo(1, 2, 3) + positions(5) + keepAlive, "ready alive"},
        {"then frames go through", keepAlive + USBProtocol::encodeInfo(1, 2, 3) + keepAlive,
         "ready alive info alive"},
        {"nothing without a keep-alive", USBProtocol::encodeInfo(1, 2, 3), ""},
    };
    for (const auto& c : cases) {
        for (int chunk : testkit::FeedChunks) {
            FrameReader reader;
            reader.reset();
            EXPECT_EQ(words(feed(reader, c.stream, chunk)), c.events) << c.what << " " << chunk;
        }
    }
}

// One frame of each report type back to back, fed after synchronisation. Events must come out in
// stream order with their decoded fields, and the buffer must end empty, whatever the chunk size.
TEST(ArmReader, FramesSplitAnywhereAreAssembled) {
    const QByteArray stream = positions(1234) + USBProtocol::encodeInfo(4, 5, 6) +
                              USBProtocol::encodeDetectedServos({true, false, true}) + keepAlive +
                              USBProtocol::encodeAllAxesLimits({1}, {2}) +
                              USBProtocol::encodeStorePosition({7}) +
                              USBProtocol::encodeStatus(2, 0, bytes({9})) +
                              USBProtocol::encodeFrame(id::EnableMotors, bytes({1}));
    for (int chunk : testkit::FeedChunks) {
        FrameReader reader = synchronised();
        const auto events = feed(reader, stream, chunk);
        ASSERT_EQ(words(events), "positions info detected alive limits store status motors")
            << chunk;
        EXPECT_EQ(events[0].info.servos[0].position, 1234);
        EXPECT_EQ(events[1].major, 4);
        EXPECT_EQ(events[1].patch, 6);
        // {true, false, true} marks two servos found.
        EXPECT_EQ(events[2].info.numServos, 2);
        // Limits are given clockwise first, so the counter-clockwise limit is 2.
        EXPECT_EQ(events[4].info.servos[0].ccwLimit, 2);
        EXPECT_EQ(events[5].info.servos[0].position, 7);
        EXPECT_EQ(events[6].servoId, 2);
        EXPECT_EQ(events[6].data, bytes({9}));
        EXPECT_TRUE(events[7].flag);
        EXPECT_TRUE(reader.buffer().isEmpty());
    }
}

TEST(ArmReader, ResynchronisesAfterNoiseAndBadChecks) {
    // Bytes above 64 are no frame length and go at once.
    {
        FrameReader reader = synchronised();
        EXPECT_EQ(words(feed(reader, QByteArray(20, char(0xC3)) + positions(9))), "positions");
    }
    // A frame with a wrong check stays until the buffer passes 64 bytes, then is pushed out
    // byte by byte; the frames behind it that were not yet passed come through.
    {
        FrameReader reader = synchronised();
        QByteArray bad = USBProtocol::encodeInfo(1, 1, 1);
        // Byte 2 is the check byte. Flipping a bit spoils the sum of the 15-byte Info frame while
        // its length byte still claims 15 bytes.
        bad[2] = static_cast<char>(bad[2] ^ 0x10);
        QByteArray stream = bad;
        // 30 keep-alives are 90 bytes, enough to push the buffer past 64. Only the last event and
        // the absence of info and error events are checked, since the keep-alives pushed out with
        // the bad frame don't all survive.
        for (int i = 0; i < 30; ++i) {
            stream += keepAlive;
        }
        const auto events = feed(reader, stream + positions(77));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(word(events.back()), "positions");
        EXPECT_EQ(events.back().info.servos[0].position, 77);
        for (const auto& e : events) {
            EXPECT_NE(word(e), "info");
            EXPECT_NE(word(e), "error");
        }
        EXPECT_TRUE(reader.buffer().isEmpty());
    }
}

TEST(ArmReader, LengthsThatNameNoFrameNeverDispatch) {
    // Lengths 0, 1 and 2 (whatever their check byte), and lengths above 64.
    for (int length : {0, 1, 2, 65, 200, 255}) {
        FrameReader reader = synchronised();
        QByteArray stream = bytes({length, 0xFF, 0xFF - length});
        std::vector<ReaderEvent> events = feed(reader, stream);
        EXPECT_TRUE(events.empty()) << length;
        // The buffer never grows past 64 bytes while these bytes sit in it.
        EXPECT_LE(reader.buffer().size(), 64) << length;
        // Enough traffic afterwards always gets through again.
        QByteArray more;
        // 90 bytes of keep-alives push the stuck bytes out; the leftovers must never decode as
        // anything but keep-alives.
        for (int i = 0; i < 30; ++i) {
            more += keepAlive;
        }
        events = feed(reader, more);
        EXPECT_FALSE(events.empty()) << length;
        EXPECT_EQ(word(events.back()), "alive") << length;
        for (const auto& e : events) {
            EXPECT_EQ(word(e), "alive") << length;
        }
    }
}

TEST(ArmReader, FixedReportsOfAWrongLengthAreDroppedWhole) {
    // One 5-byte record short and five bytes long: valid frames, dropped and reported.
    const QByteArray full = positions(42);
    // Payload bytes 3 to 42 of the full report: 40 bytes, eight five-byte records, a 43-byte
    // frame. The long frame carries 50 bytes and is 53 long.
    const QByteArray shortFrame = USBProtocol::encodeFrame(id::AllServoPositions, full.mid(3, 40));
    const QByteArray longFrame =
        USBProtocol::encodeFrame(id::AllServoPositions, full.mid(3) + QByteArray(5, '\0'));
    // Info needs 12 payload bytes; four make a 7-byte frame. Each of these three frames passes its
    // check, so only its length gets it dropped.
    const QByteArray shortInfo = USBProtocol::encodeFrame(id::Info, QByteArray(4, '\1'));
    FrameReader reader = synchronised();
    const auto events = feed(reader, shortFrame + longFrame + shortInfo + full);
    // Each drop is reported with the frame's whole length, and the full report behind them still
    // decodes.
    ASSERT_EQ(words(events), "dropped dropped dropped positions");
    EXPECT_TRUE(events[0].text.startsWith("Invalid AllServoPositions message length 43"))
        << events[0].text.toStdString();
    EXPECT_TRUE(events[1].text.startsWith("Invalid AllServoPositions message length 53"));
    EXPECT_TRUE(events[2].text.startsWith("Invalid Info message length 7"));
    EXPECT_EQ(events[3].info.servos[0].position, 42);
}

TEST(ArmReader, BoardReportsThatEndTheLink) {
    // The malformed ones carry a dump of the receive buffer behind their text.
    struct Case {
        QByteArray frame;
        QString text;
        bool dump;
    } cases[] = {
        {USBProtocol::encodeFrame(id::StatusReceiveTimeout, bytes({0xFE})),
         "Status Receive Timeout channel -2 received", false},
        {USBProtocol::encodeFrame(id::StatusReceiveTimeout, bytes({1, 2})),
         "Invalid StatusReceiveTimeout message length 5 received\n", true},
        {USBProtocol::encodeFrame(id::Error, bytes({1, 2, 3})), "Error 3 received", false},
        {USBProtocol::encodeFrame(id::KeepAlive, bytes({0})),
         "Invalid keep alive message length 4 received\n", true},
        {USBProtocol::encodeFrame(id::Status, bytes({0xFF, 0xFF, 1, 1, 0, 0})),
         "Invalid StatusMessage message received\n", true},
    };
    for (const auto& c : cases) {
        // Each case is fed alone. Its first event must be an error whose text matches, with
        // printBuffer's dump of the whole frame appended where dump is set. The timeout report's
        // 0xFE is read as a signed byte, hence channel -2.
        FrameReader reader = synchronised();
        const auto events = feed(reader, c.frame);
        ASSERT_FALSE(events.empty()) << c.text.toStdString();
        EXPECT_EQ(word(events[0]), "error");
        EXPECT_EQ(events[0].text, c.text + (c.dump ? printBuffer(c.frame) : QString()));
    }
    // printBuffer writes each byte as 0X and two upper-case hex digits, followed by a space.
    EXPECT_EQ(printBuffer(bytes({0x04, 0xFF, 0xFC, 0x00})), "0X04 0XFF 0XFC 0X00 ");
}

TEST(ArmReader, HexDumpBreaksEverySixteenBytes) {
    QByteArray b(17, '\x0a');
    const QString dump = printBuffer(b);
    EXPECT_TRUE(dump.startsWith("0X0A 0X0A"));
    EXPECT_EQ(dump.count('\n'), 1);
    // Each byte takes five characters, so the sixteenth byte's separator falls at index 79 and is
    // a newline instead of a space.
    EXPECT_EQ(dump.indexOf('\n'), 16 * 5 - 1);
}
