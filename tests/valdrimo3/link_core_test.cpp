// The link core: device search, opening, queueing while closed, the body limit, versions.
#include "Bytes.h"
#include "RecordingLink.h"
#include "sim/ioboard/SimBoard.h"
#include "testkit.h"
#include "zel/serialport/SerialPort.h"
#include "zel/valdrimo3/mculink/Decoder.h"
#include "zel/valdrimo3/serialio/LinkHooks.h"

#include <gtest/gtest.h>

#include <QFile>

using zel::valdrimo3::serialio::makeFrame;

TEST(LinkCore, SearchTakesFirstNameIgnoringCaseAndSkipsGyroscopes) {
    testkit::TempDir dir;
    const QString folder = QString::fromStdString(dir.path());
    for (const char* name :
         {"usb-ZEL_GmbH_Valdrimo_3_b-if00", "usb-ZEL_GmbH_Valdrimo_3_A-if00-port0",
          "usb-ZEL_GmbH_Valdrimo_3_Gyroscope_0-if00", "usb-Other_Device-if00"}) {
        QFile::link(QStringLiteral("/dev/null"), folder + '/' + QLatin1String(name));
    }
    using zel::valdrimo3::serialio::Com;
    EXPECT_EQ(Com::findDevice(folder, QStringLiteral("ZEL_GmbH_Valdrimo_3")),
              folder + QStringLiteral("/usb-ZEL_GmbH_Valdrimo_3_A-if00-port0"));
    // The name is matched case-sensitively.
    EXPECT_EQ(Com::findDevice(folder, QStringLiteral("zel_gmbh_valdrimo_3")), QString());
    EXPECT_EQ(Com::findDevice(folder + QStringLiteral("/missing"), QStringLiteral("ZEL")),
              QString());

    RecordingLink link;
    EXPECT_FALSE(link.open(folder + QStringLiteral("/missing")));
    // Without a USB name no device is taken, although every name contains the empty text.
    link.setUsbName(QString());
    EXPECT_FALSE(link.open(folder));
    EXPECT_TRUE(link.logs.isEmpty());
}

TEST(LinkCore, FailedOpenLeavesTheLinkClosedAndDropsRequests) {
    RecordingLink link;
    EXPECT_FALSE(link.open("/nonexistent/tty"));
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(link.logs.join('|').toStdString(),
              "Connecting to /nonexistent/tty|Couldn't open port");
    link.getBumper();
    link.transmit();
    EXPECT_EQ(link.parse(), 0);
    link.close(); // closing a closed link is harmless and silent
    EXPECT_EQ(link.logs.size(), 2);
}

TEST(LinkCore, VersionRepliesGoToTheirCallbacksBesideOtherTags) {
    testkit::PtyPair pty;
    RecordingLink link;
    ASSERT_TRUE(link.open(pty.slavePath().c_str()));
    EXPECT_TRUE(link.logged(QStringLiteral("Error reading hardware version")));
    link.clear();
    pty.writeMaster(makeFrame(QByteArray(TagBytes(37).u8(0)) + TagBytes(4).raw("2.1") +
                              TagBytes(2).raw("3.0") + TagBytes(35).u8(3))
                        .toStdString());
    link.setReadTimeout(2000);
    EXPECT_EQ(link.parse(), 4);
    EXPECT_EQ(link.calls.join('|').toStdString(), "bumper 0|sw 2.1|hw 3.0|digital 3");
}

TEST(LinkCore, TagsPastTheBodyLimitWaitForTheNextFrame) {
    sim::ioboard::SimBoard board;
    QString error;
    ASSERT_TRUE(board.start({}, &error)) << error.toStdString();
    RecordingLink link;
    ASSERT_TRUE(link.open(board.slavePath().toLatin1().constData()));
    link.clear();
    for (int channel = 0; channel < 81; ++channel) {
        link.setPwm(channel, 1); // 4 bytes each, one key per channel
    }
    link.setNrst(true); // keyed by its value
    link.transmit();
    link.transmit();
    ASSERT_TRUE(board.waitForFrames(3, 10000));
    const QList<sim::ioboard::SimBoard::Frame> frames = board.frames();
    // Tags are taken while the body is at most 200 bytes: 51 of them, 204 bytes.
    ASSERT_EQ(frames.size(), 3);
    EXPECT_EQ(frames[1].body.size(), 204);
    EXPECT_EQ(frames[2].body.size(), 30 * 4 + 3);
    EXPECT_EQ(hexOf(frames[2].body.left(4)), "2E 02 33 01");
    EXPECT_EQ(hexOf(frames[2].body.right(7)), "2E 02 50 01 49 01 01");
    EXPECT_TRUE(link.logged(QStringLiteral("Skipping tag 46 51")));
    EXPECT_TRUE(link.logged(QStringLiteral("Skipping tag 46 80")));
    EXPECT_TRUE(link.logged(QStringLiteral("Skipping tag 73_1")));
    // A later request with a deferred key still replaces it in its place.
    link.clear();
    for (int channel = 0; channel < 52; ++channel) {
        link.setPwm(channel, 1);
    }
    link.setPwm(51, 9);
    link.transmit();
    link.transmit();
    ASSERT_TRUE(board.waitForFrames(5, 10000));
    EXPECT_EQ(hexOf(board.frames()[4].body), "2E 02 33 09");
}

TEST(LinkCore, VerbosityGatesTheLinkTexts) {
    // One exchange (open with an unanswered handshake, a request, a reply, close), and each text
    // with the lowest verbosity that shows it.
    struct Text {
        int level;
        const char* text;
    };
    const Text texts[] = {
        {1, "Connecting to <tty>"},
        {3, ">> aa 02 00 01 00 fd ff\n"},
        {1, "Sending 7 bytes"},
        {0, "Error reading hardware version"},
        {2, "Producing SET_MOTOR_SPEED 2 -100"},
        {3, ">> aa 05 00 09 03 02 9c ff 52 fe\n"},
        {1, "Sending 10 bytes"},
        {2, "Package length: 3"},
        {2, "<< aa 03 00 25 01 01 d6 ff\n"},
        {2, "TAG_BUMPER: hit"},
        {1, "Closing connection"},
    };
    for (int verbosity = 0; verbosity <= 3; ++verbosity) {
        SCOPED_TRACE(verbosity);
        testkit::PtyPair pty;
        RecordingLink link;
        link.setVerbosity(verbosity);
        ASSERT_TRUE(link.open(pty.slavePath().c_str()));
        link.setMotorSpeed(2, -100);
        link.transmit();
        pty.writeMaster(makeFrame(TagBytes(37).u8(1)).toStdString());
        link.setReadTimeout(2000);
        EXPECT_EQ(link.parse(), 1);
        link.close();

        QStringList expected;
        for (const Text& t : texts) {
            if (t.level <= verbosity) {
                expected << QString::fromLatin1(t.text).replace(
                    QLatin1String("<tty>"), QString::fromStdString(pty.slavePath()));
            }
        }
        EXPECT_EQ(link.logs.join('|').toStdString(), expected.join('|').toStdString());
    }
}

// An owner's hooks, handed to open(): every frame write, the handshake's included, is its own to
// make or refuse; replies come undecoded, errors as values, texts as made.
class Hooks : public zel::valdrimo3::serialio::LinkHooks {
public:
    QStringList writes;
    QStringList replies;
    QStringList texts;
    QList<zel::valdrimo3::serialio::LinkError> errors;
    bool refusing = false;

    zel::valdrimo3::serialio::ReplyShapes replyShapes() const override {
        return &zel::valdrimo3::mculink::Decoder::shape;
    }
    void replyCb(int id, const char* payload, int length) override {
        replies << QStringLiteral("%1 %2").arg(id).arg(
            QString::fromStdString(hexOf(QByteArray(payload, length))));
    }
    void linkErrorCb(const zel::valdrimo3::serialio::LinkError& error) override { errors << error; }
    void linkTextCb(const char* text) override { texts << QString::fromLatin1(text); }
    int writeFrameCb(zel::serialport::SerialPort& port, const unsigned char* data,
                     int length) override {
        const QByteArray bytes(reinterpret_cast<const char*>(data), length);
        writes << QString::fromStdString(hexOf(bytes)) + (refusing ? " refused" : "");
        return refusing ? 0 : port.write(data, length);
    }
};

TEST(LinkCore, AnOwnersHooksTakeEveryWriteAndTheRepliesUndecoded) {
    testkit::PtyPair pty;
    RecordingLink link;
    Hooks hooks;
    ASSERT_TRUE(link.open(pty.slavePath().c_str(), &hooks));
    EXPECT_EQ(pty.readMaster(7, std::chrono::seconds(10)).size(), 7u);

    link.setMotorSpeed(1, 5);
    hooks.refusing = true;
    link.transmit(); // refused: nothing goes out, the frame stays queued
    hooks.refusing = false;
    link.transmit();
    const std::string frame = makeFrame(TagBytes(9).u8(1).i16(5)).toStdString();
    EXPECT_EQ(pty.readMaster(frame.size() + 1, std::chrono::milliseconds(500)), frame);
    EXPECT_EQ(hooks.writes.join('|').toStdString(),
              "AA 02 00 01 00 FD FF|AA 05 00 09 03 01 05 00 E9 FF refused|"
              "AA 05 00 09 03 01 05 00 E9 FF");
    EXPECT_TRUE(hooks.texts.contains(QStringLiteral("Sending 10 bytes")));
    EXPECT_FALSE(link.logged(QStringLiteral("Sending 10 bytes"))) << "the hooks' alone";

    // A reply and a ChargerEvent undecoded, no callback; then a damaged frame as a value.
    pty.writeMaster(makeFrame(QByteArray(TagBytes(37).u8(1)) + TagBytes(81)).toStdString());
    QByteArray damaged = makeFrame(TagBytes(37).u8(1));
    damaged[damaged.size() - 1] = char(damaged.at(damaged.size() - 1) ^ 1);
    pty.writeMaster(damaged.toStdString());
    link.setReadTimeout(2000);
    EXPECT_EQ(link.parse(), 2);
    EXPECT_EQ(link.parse(), 0);
    EXPECT_EQ(hooks.replies.join('|').toStdString(), "37 01|81 ");
    EXPECT_TRUE(link.calls.isEmpty()) << link.calls.join('|').toStdString();
    ASSERT_EQ(hooks.errors.size(), 1);
    EXPECT_EQ(hooks.errors.first().code, zel::valdrimo3::serialio::LinkError::Code::Checksum);
    EXPECT_FALSE(link.logged(QStringLiteral("Error:")));

    // The owner hands a reply it took undecoded to the link's callbacks; a damaged one is a text.
    link.setVerbosity(2);
    EXPECT_EQ(link.deliver(37, "\x01", 1), 1);
    EXPECT_EQ(link.calls.join('|').toStdString(), "bumper 1");
    EXPECT_TRUE(link.logged(QStringLiteral("TAG_BUMPER"))) << link.logs.join('|').toStdString();
    EXPECT_EQ(link.deliver(37, "", 0), 0);
    EXPECT_TRUE(link.logged(QStringLiteral("Bumper length=0 not allowed")))
        << link.logs.join('|').toStdString();
}
