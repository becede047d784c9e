// Reply frames from the line to callbacks: every reply tag, its length rules and texts, and
// the parser's recovery from damaged input.
#include "Bytes.h"
#include "RecordingLink.h"
#include "testkit.h"

#include "zel/valdrimo3/mculink/Decoder.h"
#include "zel/valdrimo3/mculink/QtValues.h"
#include "zel/valdrimo3/serialio/TagException.h"

#include <gtest/gtest.h>

#include <chrono>

using zel::valdrimo3::serialio::makeFrame;

namespace {

// Each test gets its own pseudo-terminal pair, with the link opened on the slave end. SetUp reads
// the link's 7-byte handshake request off the master end, so the master holds nothing the link
// wrote. It then clears what the link recorded, so texts from the unanswered handshake don't show
// up in a test's expectations.
class ReplyParse : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(link.open(pty.slavePath().c_str()));
        pty.readMaster(7, std::chrono::seconds(10)); // the handshake request
        link.clear();
    }
    // Puts bytes on the line, then reads one frame.
    int feed(const QByteArray& bytes) {
        // The write is checked with EXPECT rather than ASSERT, so a failed write still goes on to
        // parse, and both failures are reported.
        EXPECT_TRUE(pty.writeMaster(bytes.toStdString()));
        return parseWhenArrived();
    }
    // The read time-out is 0 ms: wait until the bytes are there before parsing.
    int parseWhenArrived() {
        // The 2000 ms gives the written bytes time to arrive. Setting the time-out back to 0 keeps
        // every other parse() in the fixture from waiting, so a parse that finds nothing returns
        // at once.
        link.setReadTimeout(2000);
        const int n = link.parse();
        link.setReadTimeout(0);
        return n;
    }

    testkit::PtyPair pty;
    RecordingLink link;
};

// The explicit length keeps embedded zero bytes such as "abc\0d". The QByteArray constructor
// without a length would stop at the first zero.
QByteArray text(const char* s, int n) {
    return QByteArray(s, n);
}

// The body is wrapped by makeFrame later. The calls string is compared whole against the joined
// callback lines, so "" means no callback may fire at all. The log text is checked only when it is
// not null.
struct ReplyCase {
    const char* name;
    QByteArray body;
    const char* calls; // "|"-joined callback lines, or empty
    const char* log;   // a log text the frame gives, or nullptr
};

// The same cases feed the link test and the decoder test below, so both paths see identical
// bodies. Cases that call length() declare a length other than the payload's, and cases built from
// a bare QByteArray(1, id) have no length at all.
std::vector<ReplyCase> replyCases() {
    std::vector<ReplyCase> c;
    TagBytes distance(6);
    // There are nine floats, 0.25 apart, so i = 8 gives 2. Whole values print without decimals, as
    // in "1" and "2".
    for (int i = 0; i < 9; ++i) {
        distance.f32(0.25f * i);
    }
    c.push_back({"distance", distance, "distance 0,0.25,0.5,0.75,1,1.25,1.5,1.75,2", nullptr});
    c.push_back({"hardware version up to its zero byte", TagBytes(2).raw(text("abc\0d", 5)),
                 "hw abc", nullptr});
    c.push_back({"software version", TagBytes(4).raw("1.2"), "sw 1.2", nullptr});
    // Five bytes are declared but only 2 follow. The tag is refused with that text instead of
    // being read past the body's end.
    c.push_back({"hardware version cut short", TagBytes(2).length(5).raw("ab"), "",
                 "HwVersion length=5 but only 2 bytes left in body"});
    c.push_back({"empty version refused", TagBytes(4), "", "SwVersion length=0 not allowed"});
    // The values are signed 16-bit: -1 prints as -1, not 65535, and 32767 is the largest such
    // value.
    c.push_back({"speeds sign-extended", TagBytes(11).i16(-1).i16(2).i16(-300).i16(32767),
                 "speeds -1,2,-300,32767", nullptr});
    c.push_back({"positions", TagBytes(14).i32(-100000).i32(0).i32(7).i32(2147483647),
                 "positions -100000,0,7,2147483647", nullptr});
    // On the line each motor m carries its triple (m+0.5, 10+m, 20+m). The callback regroups them
    // per parameter: 0.5..3.5, then 10..13, then 20..23.
    TagBytes pid(17);
    for (int m = 0; m < 4; ++m) {
        pid.f32(m + 0.5f).f32(10 + m).f32(20 + m);
    }
    c.push_back({"pid parameters interleaved per motor", pid,
                 "pid 0.5,1.5,2.5,3.5/10,11,12,13/20,21,22,23", nullptr});
    c.push_back({"odometry", TagBytes(23).f32(1).f32(2).f32(0.5f), "odometry 1 2 0.5", nullptr});
    // Eleven bytes, one short of the 12 that three floats take, are refused.
    c.push_back({"odometry length 11", TagBytes(23).raw(QByteArray(11, 0)), "",
                 "Odometry length=11 not allowed"});
    c.push_back({"odometry cut short", TagBytes(23).length(12).f32(1), "",
                 "Odometry length=12 but only 4 bytes left in body"});
    c.push_back(
        {"odometry without length", QByteArray(1, 23), "", "Error getting length of Odometry tag"});
    c.push_back({"currents", TagBytes(27).f32(0.1f).f32(0.2f).f32(0.3f).f32(0.4f),
                 "currents 0.1,0.2,0.3,0.4", nullptr});
    TagBytes analog(33);
    for (int i = 0; i < 8; ++i) {
        analog.f32(i);
    }
    c.push_back({"analog inputs", analog, "analog 0,1,2,3,4,5,6,7", nullptr});
    c.push_back({"digital inputs", TagBytes(35).u8(0xAA), "digital 170", nullptr});
    // Any non-zero byte is a hit, so 2 is reported as 1.
    c.push_back({"bumper: any byte but 0 is a hit", TagBytes(37).u8(2), "bumper 1", nullptr});
    c.push_back(
        {"bumper of two bytes", TagBytes(37).u8(1).u8(0), "", "Bumper length=2 not allowed"});
    // Five one-byte flag tags in one body produce five calls, in frame order.
    c.push_back({"flags",
                 QByteArray(TagBytes(39).u8(0)) + TagBytes(42).u8(1) + TagBytes(44).u8(0) +
                     TagBytes(75).u8(1) + TagBytes(79).u8(1),
                 "powerbutton 0|fpga 1|pwrok 0|nrst 1|configreset 1", nullptr});
    // The non-zero byte 2 is reported as 1, like the 1 before it.
    c.push_back({"COM express states in payload order", TagBytes(51).raw(hex("01 00 02 00 00")),
                 "comexpress 1 0 1 0 0", nullptr});
    // Four i16 speeds, four i32 positions and four float currents give 44 payload bytes, reported
    // as three groups split by '/'.
    c.push_back({"motor readings: speeds, positions, currents",
                 TagBytes(53)
                     .i16(1)
                     .i16(-2)
                     .i16(3)
                     .i16(4)
                     .i32(10)
                     .i32(20)
                     .i32(-30)
                     .i32(40)
                     .f32(0.5f)
                     .f32(1)
                     .f32(1.5f)
                     .f32(2),
                 "readings 1,-2,3,4/10,20,-30,40/0.5,1,1.5,2", nullptr});
    // Both words print as unsigned 32-bit numbers: 0xC0A80001 is 3232235521 and 0xFFFFFF00 is
    // 4294967040.
    c.push_back({"ip address and mask", TagBytes(55).u32(0xC0A80001u).u32(0xFFFFFF00u),
                 "ip 3232235521 4294967040", nullptr});
    // The chargers byte 0xFF is read as signed and shows as -1. The type byte (the fifth field) is
    // 3, which has no name and prints as Unknown.
    c.push_back({"power source: unknown type, chargers byte 0xFF",
                 TagBytes(65).f32(24).f32(1.5f).u8(1).u8(0xFF).u8(3).u8(0).u32(7),
                 "power 24 1.5 1 -1 Unknown 0 7", nullptr});
    // Type 0 prints as Pb and type 2 as Li-Ion. Each of the two tags makes its own call.
    c.push_back({"power source type names",
                 QByteArray(TagBytes(65).f32(0).f32(0).u8(0).u8(1).u8(0).u8(1).u32(0)) +
                     TagBytes(65).f32(0).f32(0).u8(0).u8(1).u8(2).u8(0).u32(0),
                 "power 0 0 0 1 Pb 1 0|power 0 0 0 1 Li-Ion 0 0", nullptr});
    c.push_back({"power source length", TagBytes(65).raw(QByteArray(15, 0)), "",
                 "POWER_SOURCE_READINGS length=15 not allowed"});
    // The motor byte 0xFF prints as -1, while the boot selection below keeps 255 unsigned.
    c.push_back({"accel limits keep a raw motor number",
                 TagBytes(67).u8(0xFF).f32(-12000).f32(12000), "accel -1 -12000 12000", nullptr});
    c.push_back(
        {"gyro angle and rate", TagBytes(70).f32(1.5f).f32(-0.25f), "gyro 1.5 -0.25", nullptr});
    // The id 4000 is passed on as sent. The dlc byte 12 is reported as 8, and all eight data bytes
    // follow.
    c.push_back({"CAN reply: id as sent, dlc limited, all data",
                 TagBytes(72).u16(4000).u8(12).raw(hex("01 02 03 04 05 06 07 08")),
                 "can 4000 8 1,2,3,4,5,6,7,8", nullptr});
    c.push_back({"boot selection unsigned", TagBytes(78).u8(255), "boot 255", nullptr});
    // The fixed part is 1+4+4*4+1 = 22 bytes, and the text after it is cut at its zero byte. The
    // charger byte 0xFE prints as -2.
    c.push_back({"charger info: text up to its zero, raw charger number",
                 TagBytes(80).u8(0xFE).u32(3600).f32(25.5f).f32(2).f32(30).f32(31).u8(3).raw(
                     text("Charging\0xy", 11)),
                 "chargerinfo -2 3600 25.5 2 30 31 3 Charging", nullptr});
    // Exactly the 22 fixed bytes give an empty text, which leaves the trailing space.
    c.push_back({"charger info of 22 bytes has no text",
                 TagBytes(80).u8(1).u32(0).f32(0).f32(0).f32(0).f32(0).u8(0),
                 "chargerinfo 1 0 0 0 0 0 0 ", nullptr});
    c.push_back({"charger info of 21 bytes", TagBytes(80).raw(QByteArray(21, 0)), "",
                 "ChargerInfo length=21 not allowed"});
    // An empty tag 81 decodes but has no callback, so it only logs. With a payload it is refused.
    c.push_back(
        {"charger event has no callback", TagBytes(81), "", "No action for tag 81 implemented"});
    c.push_back({"charger event with payload", TagBytes(81).u8(0), "",
                 "ChargerEvent length=1 not allowed"});
    // The four bytes are signed: 0A is 10 and FF is -1.
    c.push_back({"charger version", TagBytes(82).raw(hex("00 01 0A FF")),
                 "chargerversion 0 1 10 -1", nullptr});
    c.push_back({"charger error", TagBytes(85).u8(2).u32(99).raw("overheat"),
                 "chargererror 2 99 overheat", nullptr});
    c.push_back({"charger error of 4 bytes", TagBytes(85).raw(QByteArray(4, 0)), "",
                 "ChargerError length=4 not allowed"});
    c.push_back({"battery minimum", TagBytes(88).f32(21.5f), "batterymin 21.5", nullptr});
    // Samples are pairs of a u32 time and a float value, regrouped as times '/' values. No samples
    // leave both lists empty. Twelve bytes, one and a half pairs, are refused.
    c.push_back({"gyro data without samples", TagBytes(90), "gyrodata /", nullptr});
    c.push_back({"gyro data: times, then values", TagBytes(90).u32(10).f32(0.5f).u32(20).f32(-1),
                 "gyrodata 10,20/0.5,-1", nullptr});
    c.push_back({"gyro data of 12 bytes", TagBytes(90).raw(QByteArray(12, 0)), "",
                 "GYRODATA length=12 not allowed"});
    c.push_back({"gyro data without length", QByteArray(1, 90), "",
                 "Error getting length of GyroData tag"});
    c.push_back({"GPAIN", TagBytes(92).u8(3).f32(1.5f), "gpain 3 1.5", nullptr});
    c.push_back({"version bits", TagBytes(94).raw(hex("01 00")), "versionbits 1 0", nullptr});
    c.push_back({"version bits length", TagBytes(94).raw(hex("01 00 00")), "",
                 "VERSIONBITS length=3 not allowed"});
    c.push_back({"version bits without length", QByteArray(1, 94), "",
                 "Error getting length of VersionBits tag"});
    c.push_back({"gyro parameters: bias, scale", TagBytes(97).f32(0.125f).f32(2),
                 "gyroparam 0.125 2", nullptr});
    // The fixed part is 4+4+3+8*2+14 = 41 bytes. The u16 values print in thousandths (12000 is
    // 12), FF bytes print as -1, and the last six bytes print as two dotted triples. With no text
    // after the fixed part, the call ends in a space.
    TagBytes kalmeno(98);
    kalmeno.u32(100).u32(200).u8(0x81).u8(0x03).u8(0x21);
    for (int i = 0; i < 8; ++i) {
        kalmeno.u16(12000 + i);
    }
    kalmeno.raw(hex("0A 14 1E 28 32 3C 46 FF 01 02 03 FF 00 05"));
    c.push_back({"kalmeno charger info of 41 bytes", kalmeno,
                 "kalmeno 100,200 1,0,0,0,0,0,0,1 1,1,0,0,0,0,0,0 1,0 0,1 "
                 "12,12.001,12.002,12.003,12.004,12.005,12.006,12.007 10,20,30,40,50,60,70,-1 0,0 "
                 "1.2.3,-1.0.5 ",
                 nullptr});
    c.push_back({"kalmeno charger info of 40 bytes", TagBytes(98).raw(QByteArray(40, 0)), "",
                 "TAG_KALMENO_CHARGER_INFO length=40 not allowed"});
    // On the line the set-point 100 comes before the speed 90; the call reports the speed first.
    // The u16 value 1500 prints as 1.5. The 6-byte header plus one 8-byte sample makes 14 bytes.
    c.push_back({"motor debug: set-point before speed on the line, after it in the call",
                 TagBytes(100).u8(2).u32(1000).u8(10).i16(100).i16(90).u16(1500).i16(-10),
                 "motordebug 2 1000 10 90 100 1.5 -10", nullptr});
    // The 6-byte header alone gives empty sample fields, hence the four trailing spaces.
    c.push_back({"motor debug without samples", TagBytes(100).u8(0).u32(0).u8(0),
                 "motordebug 0 0 0    ", nullptr});
    // The lengths 13 and 15, one either side of the 14-byte single-sample case, are refused.
    for (int bad : {13, 15}) {
        c.push_back({"motor debug length", TagBytes(100).raw(QByteArray(bad, 0)), "",
                     bad == 13 ? "TAG_MOTOR_DEBUG length=13 not allowed"
                               : "TAG_MOTOR_DEBUG length=15 not allowed"});
    }
    c.push_back(
        {"info up to its zero byte", TagBytes(250).raw(text("OK\0zz", 5)), "info OK", nullptr});
    c.push_back({"empty info", TagBytes(250), "", "Info length=0 not allowed"});
    // With the length missing, the info, warning and error tags log a text that starts with the
    // tag's own name instead of "Error".
    c.push_back(
        {"info without length", QByteArray(1, char(250)), "", "Info getting length of Info tag"});
    c.push_back({"warning without length", QByteArray(1, char(251)), "",
                 "Warning getting length of Warning tag"});
    c.push_back({"error without length", QByteArray(1, char(252)), "",
                 "Error getting length of Error tag"});
    c.push_back({"warning and error texts",
                 QByteArray(TagBytes(251).raw("low")) + TagBytes(252).raw("bad"),
                 "warning low|error bad", nullptr});
    // The good bumper tag ahead of the unknown id doesn't reach its callback: the whole frame is
    // dropped.
    c.push_back({"unknown id drops the frame, also the tags before it",
                 QByteArray(TagBytes(37).u8(1)) + TagBytes(200).u8(0), "",
                 "Tag 200 not supported yet"});
    c.push_back({"tags in frame order",
                 QByteArray(TagBytes(37).u8(1)) + TagBytes(23).f32(1).f32(2).f32(0.5f),
                 "bumper 1|odometry 1 2 0.5", nullptr});
    return c;
}

} // namespace

// The count from feed() is checked only for cases that expect calls. "a|b" means two calls, hence
// '|' count + 1.
TEST_F(ReplyParse, EveryReplyReachesItsCallback) {
    for (const ReplyCase& c : replyCases()) {
        SCOPED_TRACE(c.name);
        link.clear();
        const int n = feed(makeFrame(c.body));
        const QString expected = QString::fromLatin1(c.calls);
        EXPECT_EQ(link.calls.join('|').toStdString(), expected.toStdString());
        if (c.log) {
            EXPECT_TRUE(link.logged(QString::fromLatin1(c.log)))
                << link.logs.join('|').toStdString();
        }
        if (!expected.isEmpty()) {
            EXPECT_EQ(n, expected.count('|') + 1);
        }
    }
}

// The link reads replies without an exception (drivecore's control thread); the decoder's
// throwing call stays for its other callers. Both keep and drop the same frames, with one text.
TEST(ReplyDecode, ValueAndExceptionAgreeOnEveryReply) {
    using zel::valdrimo3::serialio::LinkError;
    using zel::valdrimo3::serialio::Tag;
    // Each body goes through both decode calls. The thrown text must equal the returned error's
    // message, so a good body gives "" from both, and the kept tags are compared by their printed
    // form.
    zel::valdrimo3::mculink::Decoder decoder;
    for (const ReplyCase& c : replyCases()) {
        SCOPED_TRACE(c.name);
        QList<QSharedPointer<Tag>> thrownTags;
        std::string thrown;
        try {
            thrownTags = decoder.decode(c.body);
        } catch (const zel::valdrimo3::serialio::TagException& e) {
            thrown = e.what();
        }
        QList<QSharedPointer<Tag>> tags;
        const LinkError error = decoder.decode(c.body, &tags);
        EXPECT_EQ(error.message().toStdString(), thrown);
        EXPECT_EQ(error.isTag(), !thrown.empty());
        EXPECT_EQ(error.logText(), error.message()) << "a tag's text is logged as it is";
        ASSERT_EQ(tags.size(), thrownTags.size());
        for (int i = 0; i < tags.size(); ++i) {
            EXPECT_EQ(tags[i]->print().toStdString(), thrownTags[i]->print().toStdString());
        }
    }
}

// Zeros in the last six fixed bytes print as "0.0.0,0.0.0". The bytes after the 41 fixed ones
// become the call's closing text.
TEST_F(ReplyParse, KalmenoMessageFollowsTheFixedFields) {
    TagBytes kalmeno(98);
    kalmeno.raw(QByteArray(41, 0)).raw("hot");
    feed(makeFrame(kalmeno));
    ASSERT_EQ(link.calls.size(), 1);
    EXPECT_TRUE(link.calls[0].endsWith(" 0.0.0,0.0.0 hot")) << link.calls[0].toStdString();
}

namespace {

// Every recovery case ends with this good frame, whose call is "bumper 1".
const QByteArray bumperFrame = makeFrame(TagBytes(37).u8(1));

struct RecoveryCase {
    const char* name;
    QByteArray before; // damaged input ahead of a good frame
    const char* error; // what the first parse logs ("" for nothing)
    int firstParse;    // what the first parse returns
};

} // namespace

TEST_F(ReplyParse, GoodFrameIsRecoveredAfterDamage) {
    const QByteArray half = bumperFrame.left(4);
    // "half" is the bumper frame's first 4 bytes, so the next frame's head arrives inside an
    // unfinished body. A firstParse of 1 means the damage was skipped silently within the same
    // parse. A firstParse of 0 means the damage cost one parse. The run of 101 bytes of 0x07 stays
    // within the hunt's limit; compare 102 zero bytes below.
    const RecoveryCase cases[] = {
        {"noise", hex("01 02 55 03 FF 00 7E"), "", 1},
        {"bad checksum", makeFrame(TagBytes(35).u8(1)).replace(6, 1, "\x01"),
         "Error: Checksum mismatch - read:", 0},
        {"head inside a frame", half, "Error: Found HEAD in message body", 0},
        {"escape before a plain byte", hex("AA 03 00 25 55 01"),
         "Error: Invalid escape sequence 0x55 0x01", 0},
        {"escape before a head", hex("AA 03 00 25 55"), "Error: Found HEAD in message body", 0},
        {"the longest length, broken by the next head", hex("AA FF FF"),
         "Error: Found HEAD in message body", 0},
        {"empty frame", hex("AA 00 00 00 00"), "", 0},
        {"100 repeated bytes", QByteArray(101, '\x07'), "", 1},
    };
    for (const RecoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        link.clear();
        // The damage and the good frame go out in one write, so the parser has to find the frame's
        // start itself.
        ASSERT_TRUE(pty.writeMaster((c.before + bumperFrame).toStdString()));
        EXPECT_EQ(parseWhenArrived(), c.firstParse);
        if (*c.error) {
            EXPECT_TRUE(link.logged(QString::fromLatin1(c.error)))
                << link.logs.join('|').toStdString();
        } else {
            EXPECT_TRUE(link.logs.isEmpty()) << link.logs.join('|').toStdString();
        }
        // After a damaged frame the good one is still buffered, and the next parse delivers it.
        if (c.firstParse == 0) {
            EXPECT_EQ(link.parse(), 1);
        }
        EXPECT_EQ(link.calls.join('|').toStdString(), "bumper 1");
        // A 0 here shows that no bytes of either input were left buffered.
        EXPECT_EQ(link.parse(), 0); // nothing left over
    }
}

TEST_F(ReplyParse, HuntGivesUpAfterMoreThan100Repeats) {
    // 101 repeats of the first byte (0 counts as repeating the start value) and one more read.
    ASSERT_TRUE(pty.writeMaster((QByteArray(102, '\0') + bumperFrame).toStdString()));
    // After more than 100 repeats the hunt returns 0 without reaching the bumper frame, which
    // stays for the next parse.
    EXPECT_EQ(parseWhenArrived(), 0);
    EXPECT_TRUE(link.calls.isEmpty());
    EXPECT_EQ(link.parse(), 1);
    // Repeats count over the whole hunt, not only in a row.
    link.clear();
    // Each "11 11 22 22" adds two repeats and never more than two in a row. 51 groups give 102
    // repeats, past the limit of 100.
    QByteArray scattered;
    for (int i = 0; i < 51; ++i) {
        scattered += hex("11 11 22 22");
    }
    ASSERT_TRUE(pty.writeMaster((scattered + bumperFrame).toStdString()));
    EXPECT_EQ(parseWhenArrived(), 0);
    EXPECT_TRUE(link.calls.isEmpty());
}

TEST_F(ReplyParse, FrameThatPausesHalfwayIsCompletedByItsRest) {
    // Wherever the frame pauses, the part that came stays with the link until the rest comes;
    // the calls that find only a part return nothing and say nothing.
    for (const int at : {1, 3, 5, int(bumperFrame.size()) - 1}) {
        SCOPED_TRACE(at);
        link.clear();
        ASSERT_TRUE(pty.writeMaster(bumperFrame.left(at).toStdString()));
        // The first parse waits 100 ms and the second returns at once. Both find only part of a
        // frame and must return 0 without logging anything.
        link.setReadTimeout(100);
        EXPECT_EQ(link.parse(), 0);
        link.setReadTimeout(0);
        EXPECT_EQ(link.parse(), 0);
        EXPECT_TRUE(link.logs.isEmpty()) << link.logs.join('|').toStdString();
        EXPECT_EQ(feed(bumperFrame.mid(at)), 1);
        EXPECT_EQ(link.calls.join('|').toStdString(), "bumper 1");
    }
}

TEST_F(ReplyParse, FramesThatArriveTogetherAreEachReadOnce) {
    // One read takes them all: each parse() hands out the next, the last one's part waits.
    const QByteArray last = makeFrame(TagBytes(37).u8(0));
    // Three whole frames and the first 4 bytes of a fourth are sent in one write. Each parse hands
    // out one buffered frame.
    ASSERT_TRUE(pty.writeMaster(
        (bumperFrame + makeFrame(TagBytes(35).u8(5)) + bumperFrame + last.left(4)).toStdString()));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(parseWhenArrived(), 1);
    }
    // Only the fourth frame's part is left. It waits 100 ms, returns 0, and is completed by
    // feeding the rest.
    link.setReadTimeout(100);
    EXPECT_EQ(link.parse(), 0);
    EXPECT_EQ(feed(last.mid(4)), 1);
    EXPECT_EQ(link.calls.join('|').toStdString(), "bumper 1|digital 5|bumper 1|bumper 0");
    EXPECT_TRUE(link.logs.isEmpty()) << link.logs.join('|').toStdString();
}

TEST_F(ReplyParse, EscapedLengthBodyAndChecksumAreRestored) {
    // 85 body bytes (length byte 0x55) holding 0xAA and 0x55 payload bytes.
    QByteArray body = TagBytes(35).u8(0xAA);
    body += TagBytes(250).raw(QByteArray(80, 'U'));
    ASSERT_EQ(body.size(), 85);
    const QByteArray frame = makeFrame(body);
    // The length byte 0x55 goes on the line escaped as two bytes, "55 75", and the parser must
    // restore it before using it as a length.
    ASSERT_TRUE(frame.startsWith(hex("AA 55 75 00")));
    EXPECT_EQ(feed(frame), 2);
    EXPECT_EQ(link.calls.value(0), "digital 170");
    EXPECT_EQ(link.calls.value(1), "info " + QString(80, 'U'));
}

// An owner hands each tick's readings on in the same vectors: a copy a receiver kept from an
// earlier tick must not change with them.
TEST(ReplyValues, ReusedVectorsLeaveEarlierCopiesAsTheyWere) {
    using zel::valdrimo3::mculink::assignVector;
    // assignVector converts the ints to floats in the target vector.
    QVector<float> readings;
    const int first[] = {1200, -1200, 800};
    assignVector(readings, first, 3);
    // The copy is taken before reuse, and the next assignVector must leave it as it was.
    const QVector<float> kept = readings;
    const int second[] = {5, 6};
    assignVector(readings, second, 2);
    EXPECT_EQ(kept, (QVector<float>{1200.0f, -1200.0f, 800.0f}));
    EXPECT_EQ(readings, (QVector<float>{5.0f, 6.0f}));
    // A null source with a count of 3 leaves the vector empty instead of reading from it.
    assignVector(readings, static_cast<const int*>(nullptr), 3);
    EXPECT_TRUE(readings.isEmpty());
}
