// The link against the simulated board over a pseudo-terminal, in-process and as a program.
#include "RecordingLink.h"
#include "sim/ioboard/SimBoard.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cmath>

using sim::ioboard::SimBoard;

namespace {

// One control tick as the drive controller does it: set-points and read requests in one
// frame, then the answer.
int tick(RecordingLink& link, int rpm) {
    link.setMotorSpeed(0, rpm);
    link.setMotorSpeed(1, -rpm);
    link.getAllMotorReadings();
    link.getDistanceSensorReadings();
    link.getAllAnalogInputs();
    link.getAllDigitalInputs();
    link.getBumper();
    link.transmit();
    return link.parse();
}

QString lastCall(const RecordingLink& link, const QString& name) {
    for (int i = link.calls.size() - 1; i >= 0; --i) {
        if (link.calls[i].startsWith(name + QLatin1Char(' '))) {
            return link.calls[i];
        }
    }
    return QString();
}

} // namespace

TEST(LinkWithSimBoard, FindsOpensTicksAndNoticesHangup) {
    testkit::TempDir byId;
    // The gyroscope's adapter carries the board's name too and sorts first: never taken.
    QFile::link(QStringLiteral("/dev/null"),
                QString::fromStdString(byId.file("usb-ZEL_GmbH_Valdrimo_3_Gyroscope_A-if00")));
    SimBoard board;
    SimBoard::Options options;
    options.byIdFolder = QString::fromStdString(byId.path());
    options.serial = QStringLiteral("B7");
    QString error;
    ASSERT_TRUE(board.start(options, &error)) << error.toStdString();

    RecordingLink link;
    ASSERT_TRUE(link.open(options.byIdFolder));
    EXPECT_TRUE(link.isOpen());
    EXPECT_TRUE(link.logged(QStringLiteral("Connecting to ") + board.linkPath()));
    // The handshake's answer comes at once or with the next frame.
    link.setReadTimeout(2000);
    if (!link.calls.contains(QStringLiteral("hw 3.0"))) {
        // with the power-source report the board sends on its own
        EXPECT_EQ(link.parse(), 2);
    }
    EXPECT_TRUE(link.calls.contains(QStringLiteral("hw 3.0")));

    // A short motor time constant, so that the speeds settle within the fast ticks here.
    board.command(QStringLiteral("lag 1"));
    board.command(QStringLiteral("inputs 5"));
    board.command(QStringLiteral("bumper 1"));
    const int ticks = 300;
    for (int i = 0; i < ticks; ++i) {
        link.calls.clear();
        // the first answer also carries the power-source report
        ASSERT_GE(tick(link, 1000), 5) << "tick " << i << ": " << link.logs.join('|').toStdString();
    }
    EXPECT_EQ(lastCall(link, "digital"), "digital 5");
    EXPECT_EQ(lastCall(link, "bumper"), "bumper 1");
    // The motors have followed their set-points.
    const QStringList speeds =
        lastCall(link, "readings").section(' ', 1).section('/', 0, 0).split(',');
    ASSERT_EQ(speeds.size(), 4);
    EXPECT_NEAR(speeds[0].toInt(), 1000, 20);
    EXPECT_NEAR(speeds[1].toInt(), -1000, 20);
    EXPECT_EQ(speeds[2].toInt(), 0);

    const QList<SimBoard::Frame> frames = board.frames();
    ASSERT_EQ(frames.size(), ticks + 1);
    EXPECT_EQ(frames[0].summary, "tags 1");
    EXPECT_EQ(frames[1].summary, "tags 9,9,52,5,32,34,36 speeds 0:1000,1:-1000");

    board.command(QStringLiteral("hangup"));
    EXPECT_FALSE(QFile::exists(board.linkPath()));
    link.logs.clear();
    tick(link, 0);
    EXPECT_FALSE(link.isOpen());
    EXPECT_TRUE(link.logged(QStringLiteral("Error writing"))) << link.logs.join('|').toStdString();
    EXPECT_TRUE(link.logged(QStringLiteral("Closing connection")));
}

TEST(LinkWithSimBoard, RecoversFromEachInjectedFault) {
    SimBoard board;
    QString error;
    ASSERT_TRUE(board.start({}, &error)) << error.toStdString();
    RecordingLink link;
    ASSERT_TRUE(link.open(board.slavePath().toLatin1().constData()));
    link.setReadTimeout(500);
    link.parse(); // the handshake's answer, if it was late

    struct Case {
        const char* fault;
        const char* logText; // what the damaged frame gives
        bool damagedFrameCounts;
    };
    const Case cases[] = {
        {"noise 40", nullptr, true},
        {"badsum", "Error: Checksum mismatch", false},
        {"rawhead", "Error: Found HEAD in message body", false},
        {"unknowntag", "Tag 200 not supported yet", false},
        {"badlength", "Bumper length=2 not allowed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        link.clear();
        ASSERT_EQ(board.command(QString::fromLatin1(c.fault)), "ok");
        link.getBumper();
        link.transmit();
        const int first = link.parse();
        if (c.damagedFrameCounts) {
            EXPECT_EQ(first, 1);
        } else {
            EXPECT_EQ(first, 0);
            EXPECT_TRUE(link.logged(QString::fromLatin1(c.logText)))
                << link.logs.join('|').toStdString();
        }
        // The link is still in step: the next request gets its own answer.
        link.calls.clear();
        link.getAllDigitalInputs();
        link.transmit();
        int got = 0;
        for (int i = 0; i < 3 && !lastCall(link, "digital").size(); ++i) {
            got += link.parse();
        }
        EXPECT_EQ(lastCall(link, "digital"), "digital 0");
        EXPECT_TRUE(link.isOpen());
    }
}

TEST(LinkWithSimBoard, CutFrameAndSilenceLoseOnlyTheirOwnAnswers) {
    // Each fault on a board of its own: the half of a cut answer stays with the link until the
    // next answer breaks it, so the answers can end one request behind the requests.
    for (const char* fault : {"cut", "silence 300"}) {
        SCOPED_TRACE(fault);
        SimBoard board;
        QString error;
        ASSERT_TRUE(board.start({}, &error)) << error.toStdString();
        RecordingLink link;
        ASSERT_TRUE(link.open(board.slavePath().toLatin1().constData()));
        link.setReadTimeout(300);
        link.parse();
        link.clear();
        board.command(QString::fromLatin1(fault));
        link.getBumper();
        link.transmit();
        EXPECT_EQ(link.parse(), 0);
        // Ask again until the board answers; each answer is whole.
        const testkit::Deadline deadline = testkit::in(10);
        int got = 0;
        while (got == 0 && testkit::Clock::now() < deadline) {
            link.getBumper();
            link.transmit();
            got = link.parse();
        }
        EXPECT_EQ(got, 1);
        EXPECT_EQ(lastCall(link, "bumper"), "bumper 0");
    }
}

TEST(SimBoardProgram, ServesTheLinkAndTakesCommands) {
    testkit::TempDir dir;
    const std::string logPath = dir.file("board.log");
    testkit::Process board(SIMBOARD_PATH, {"-byid=" + dir.path(), "-serial=X1", "-log=" + logPath});
    const std::string link = dir.path() + "/usb-ZEL_GmbH_Valdrimo_3_X1-if00";
    ASSERT_TRUE(board.waitForStdout("ready /dev/pts/[0-9]+ " + link, testkit::in(30)))
        << board.output();

    RecordingLink mcu;
    ASSERT_TRUE(mcu.open(QString::fromStdString(dir.path())));
    mcu.setReadTimeout(2000);
    if (!mcu.calls.contains(QStringLiteral("hw 3.0"))) {
        mcu.parse();
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_GE(tick(mcu, 250), 5);
    }
    mcu.setAllDigitalOutputs(0x21);
    mcu.setAllRelays(2);
    mcu.transmit();
    ASSERT_TRUE(board.waitForFile(logPath, "rx 7 len 6 tags 18,19\n", testkit::in(30)));
    // Every received frame is logged with its monotonic time stamp and its set-points.
    EXPECT_TRUE(board.waitForFile(
        logPath, "[0-9]+ rx 2 len [0-9]+ tags 9,9,52,5,32,34,36 speeds 0:250,1:-250\n",
        testkit::in(30)));

    board.writeInput("state\n");
    EXPECT_TRUE(
        board.waitForStdout("ok setpoints 250,-250,0,0 .* outputs 33 relays 2 ", testkit::in(30)))
        << board.output();
    board.writeInput("bogus 1\n");
    EXPECT_TRUE(board.waitForStdout("error: bad command: bogus 1", testkit::in(30)));

    board.writeInput("hangup\n");
    ASSERT_TRUE(board.waitForStdout("ok\n", testkit::in(30)));
    EXPECT_FALSE(testkit::fileExists(link));
    const testkit::Deadline deadline = testkit::in(30);
    while (mcu.isOpen() && testkit::Clock::now() < deadline) {
        tick(mcu, 0);
    }
    EXPECT_FALSE(mcu.isOpen());
    board.closeInput();
    EXPECT_EQ(board.waitForExit(testkit::in(30)), 0);
}

TEST(LinkWithSimBoard, ReplyCommandSendsAnyTagUnasked) {
    SimBoard board;
    QString error;
    ASSERT_TRUE(board.start({}, &error)) << error.toStdString();
    RecordingLink link;
    ASSERT_TRUE(link.open(board.slavePath().toLatin1().constData()));
    link.setReadTimeout(2000);
    link.parse(); // the handshake's answer, if it was late

    const struct {
        const char* command;
        const char* call; // what the link makes of it, or
        const char* log;  // what it logs
    } cases[] = {
        {"reply 37 1", "bumper 1", nullptr},
        {"reply 0x23 0x05", "digital 5", nullptr},
        {"reply 0X27 0", "powerbutton 0", nullptr},
        {"reply 70 0 0 0x80 0x3F 0 0 0 0x40", "gyro 1 2", nullptr},
        {"reply 200 1 2", nullptr, "Tag 200 not supported yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        link.clear();
        ASSERT_EQ(board.command(QString::fromLatin1(c.command)), "ok");
        link.parse();
        if (c.call) {
            EXPECT_EQ(link.calls, QStringList{QString::fromLatin1(c.call)});
        } else {
            EXPECT_TRUE(link.logged(QString::fromLatin1(c.log)))
                << link.logs.join('|').toStdString();
        }
    }
    for (const char* bad : {"reply", "reply 256", "reply 37 x", "reply 37 -1", "reply 37 0x"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(board.command(QString::fromLatin1(bad)).startsWith("error: "));
    }
    EXPECT_EQ(board.frames().size(), 1); // only the handshake came from the link
}
