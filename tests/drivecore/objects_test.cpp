// drivecore's objects inside the test process, for what the board and the bus cannot show from
// outside: odometry time steps, the motor channel's over-current cut-off, board replies with
// values out of range.
#include "Client.h"
#include "DriveSystem.h"
#include "McuLink.h"
#include "Motor.h"
#include "Odometry.h"

#include <gtest/gtest.h>

#include "qtkit.h"
#include "testkit.h"

#include "zel/valdrimo/daemons/Config.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStringList>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Quiet NaN serves both as an odometry time step and as a current reading that must not break the
// cut-off.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Every test calls this before building drivecore's QObjects, since signal spies and their wait()
// need a QCoreApplication.
QCoreApplication& app() {
    return testkit::application("drivecore_objects");
}

// SetUp initialises the DriveSystem singleton before Odometry, and TearDown releases them in
// reverse order, so each test starts from fresh singletons; the layout sets only rb and leaves the
// rest at DriveLayout defaults.
class OdometryTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        DriveLayout layout;
        layout.rb = 0.132f;
        DriveSystem::init(layout);
        Odometry::init();
    }
    void TearDown() override {
        Odometry::done();
        DriveSystem::done();
    }
    // Wheel readings of a straight drive at 0.5 m/s.
    static QVector<float> ahead() {
        // Zero-initialised, then projected for 0.5 m/s straight ahead; only the first three wheels
        // are returned and the fourth reading is 0.
        float m[kMotorCount] = {};
        DriveSystem::singleton()->projectVelocity(&m[0], &m[1], &m[2], &m[3], 0.5f, 0, 0);
        return {m[0], m[1], m[2], 0};
    }
};

// Only a finite step in (0, 1] s moves the pose: 0, negative, NaN, infinite and 1.0001 leave x
// alone. The expected x then runs 0.5 after the 1.0 s step and 0.51 after the 0.02 s step.
TEST_F(OdometryTest, OnlyForwardStepsOfAtMostOneSecondAreIntegrated) {
    Odometry* odo = Odometry::singleton();
    const struct {
        float dt;
        bool integrated;
    } steps[] = {{0.0f, false},
                 {-0.02f, false},
                 {kNan, false},
                 {1.0001f, false},
                 {1.0f, true},
                 {0.02f, true},
                 {std::numeric_limits<float>::infinity(), false}};
    double x = 0.0;
    for (const auto& s : steps) {
        // Wheel readings from ahead(), two vectors of four zeros, then the step under test.
        odo->set_motor_readings(ahead(), {0, 0, 0, 0}, {0, 0, 0, 0}, s.dt);
        if (s.integrated)
            x += 0.5 * double(s.dt);
        EXPECT_NEAR(odo->pose().x, x, 1e-6) << "dt " << s.dt;
    }
    // Fewer than four wheel readings are not read past their end.
    odo->set_motor_readings({100.0f}, {}, {}, 0.02f);
    EXPECT_NEAR(odo->pose().x, x, 1e-6);
}

// Setting heading 3.5 rad, beyond pi, must be published wrapped to 3.5 - 2pi (about -2.78). Signal
// argument 6 must restart at 0 after on_set_odometry_changed.
TEST_F(OdometryTest, PublishedHeadingIsWrappedAndSetOdometryRestartsTheSequence) {
    Odometry* odo = Odometry::singleton();
    QSignalSpy published(odo, &Odometry::odometry);
    odo->on_set_odometry_changed(1.0, 2.0, 3.5);
    // Publication comes from a timer, so the spy waits up to 5 s for the first emission.
    ASSERT_TRUE(published.wait(5000));
    EXPECT_NEAR(published.last().at(2).toDouble(), 3.5 - 2 * M_PI, 1e-12);
    EXPECT_EQ(published.first().at(6).toUInt(), 0u);
    // A huge heading from a gyroscope is wrapped at once, the timer keeps running.
    odo->setGyroscopeInternal(1e300, 0);
    published.clear();
    ASSERT_TRUE(published.wait(5000));
    // Even from a heading of 1e300 the published value must lie in [-pi, pi).
    const double phi = published.last().at(2).toDouble();
    EXPECT_GE(phi, -M_PI);
    EXPECT_LT(phi, M_PI);
}

// Reaches the protected board callbacks.
class Controller : public McuLink {
public:
    using McuLink::chargerErrorCb;
    using McuLink::chargerInfoCb;
    using McuLink::chargerVersionCb;
    using McuLink::configResetCb;
    using McuLink::kalmenoChargerInfoCb;
    using McuLink::motorDebugCb;
};

TEST(ControllerReplies, MotorDebugTimesKeepTheFractionOfTheInterval) {
    app();
    Controller link;
    QSignalSpy trace(&link, &McuLink::motor_debug);
    // The expected times step from the base 1000 by 2 and then by 3: the fraction left from each
    // step carries into the next instead of being cut off per sample.
    link.motorDebugCb(1, 1000, 25, {10, 20, 30}, {11, 21, 31}, {0.5f, 0.6f, 0.7f}, {1, 2, 3});
    ASSERT_EQ(trace.size(), 1);
    const QList<QVariant> args = trace.first();
    // The emitted order differs from the callback's: set-points come before speeds, as the
    // trailing comments mark.
    EXPECT_EQ(args.at(1).value<QVector<unsigned int>>(), (QVector<unsigned int>{1000, 1002, 1005}));
    EXPECT_EQ(args.at(2).value<QVector<float>>(), (QVector<float>{11, 21, 31})); // set-points
    EXPECT_EQ(args.at(3).value<QVector<float>>(), (QVector<float>{10, 20, 30})); // speeds

    // Vectors of different lengths, or none, are dropped.
    link.motorDebugCb(1, 0, 10, {1, 2}, {1}, {1.0f, 2.0f}, {1, 2});
    link.motorDebugCb(1, 0, 10, {}, {}, {}, {});
    EXPECT_EQ(trace.size(), 1);
}

TEST(ControllerReplies, ChargerNumbersOutsideZeroToTwoAreLoggedAndIgnored) {
    app();
    Controller link;
    QSignalSpy logs(&link, &McuLink::log);
    QSignalSpy info0(&link, &McuLink::charger0Info);
    QSignalSpy error2(&link, &McuLink::charger2Error);
    // Each of the three ids hits three callbacks, giving 3 x 3 = 9 "Unknown charger ID" lines. No
    // charger signal may fire and no per-charger log file may appear.
    for (int charger : {3, -1, 200}) {
        link.chargerInfoCb(charger, 15, 24.5f, 1.25f, 20, 21.5f, 3, "Charging");
        link.chargerErrorCb(charger, 7, "X");
        link.chargerVersionCb(charger, 1, 2, 3);
        EXPECT_FALSE(QFile::exists(QStringLiteral("/var/log/charger%1").arg(charger)));
    }
    EXPECT_EQ(info0.size() + error2.size(), 0);
    ASSERT_EQ(logs.size(), 9);
    EXPECT_EQ(logs.first().at(0).toString(), "Unknown charger ID 3");
    EXPECT_EQ(logs.last().at(0).toString(), "Unknown charger ID 200");
}

TEST(ControllerReplies, KalmenoReportBecomesItsDocument) {
    app();
    Controller link;
    QSignalSpy doc(&link, &McuLink::kalmeno_charger_info);
    link.kalmenoChargerInfoCb({7, 12}, {true, false}, {false, true}, {true, false}, {false, true},
                              {12.5f}, {80, -1}, {false, false}, {"1.2.3", "0.0.-1"}, "ok");
    ASSERT_EQ(doc.size(), 1);
    // The report must arrive as indented JSON, with booleans as 0 and 1, times as strings, and -1
    // and the version strings kept as given.
    const QByteArray json = doc.first().at(0).toByteArray();
    EXPECT_EQ(json, QJsonDocument::fromJson(json).toJson()) << "the indented form";
    const QJsonObject root = QJsonDocument::fromJson(json).object();
    EXPECT_EQ(root.value("TYPE").toString(), "KALMENO_CHARGER_INFO");
    const QJsonObject p = root.value("payload").toObject();
    EXPECT_EQ(p.value("time").toArray(), (QJsonArray{"7", "12"}));
    EXPECT_EQ(p.value("accuLoading").toArray(), (QJsonArray{1, 0}));
    EXPECT_EQ(p.value("chargerConnected").toArray(), (QJsonArray{0, 1}));
    EXPECT_EQ(p.value("voltages").toArray(), (QJsonArray{12.5}));
    EXPECT_EQ(p.value("capacities").toArray(), (QJsonArray{80, -1}));
    EXPECT_EQ(p.value("version").toArray(), (QJsonArray{"1.2.3", "0.0.-1"}));
    EXPECT_EQ(p.value("message").toString(), "ok");
}

TEST(ControllerReplies, ConfigurationResetHandsTheScriptToAtAsOneArgument) {
    app();
    // A stand-in for at on the PATH records the arguments it gets.
    testkit::TempDir dir;
    const std::string record = dir.file("at-args");
    testkit::writeFile(dir.file("at"), "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > " +
                                           record + ".tmp\nmv " + record + ".tmp " + record + "\n");
    ::chmod(dir.file("at").c_str(), 0755);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(dir.path()) + ":" + path);
    // The script path holds a space, a semicolon and a second command; the expected record shows
    // it arriving as the single argument between -f and now, and the file named after the second
    // command must never appear.
    const std::string script = dir.file("reset it; touch ") + dir.file("pwned");
    testkit::writeFile(dir.file("drivecore.conf"), "[ConfigReset]\nscript=" + script + "\n");
    zel::valdrimo::daemons::Config::init(QString::fromStdString(dir.file("drivecore.conf")));

    Controller link;
    QSignalSpy logs(&link, &McuLink::log);
    // false only logs "Reset=no"; true logs the request and then the at command line, three log
    // lines in all and one call to at.
    link.configResetCb(false);
    link.configResetCb(true);
    EXPECT_TRUE(testkit::waitForFile(
        record, "^\\[-f\\]\n\\[" + dir.path() + "/reset it; touch [^\n]*pwned\\]\n\\[now\\]\n$",
        testkit::in(30)))
        << testkit::readFile(record);
    EXPECT_FALSE(testkit::fileExists(dir.file("pwned")));
    ASSERT_EQ(logs.size(), 3);
    EXPECT_EQ(logs.at(0).at(0).toString(), "Config request request - Reset=no");
    EXPECT_EQ(logs.at(2).at(0).toString(), QString::fromStdString("at -f " + script + " now"));

    // Only exactly "true" enables the button.
    zel::valdrimo::daemons::Config::singleton()->setValue("ConfigReset/resetbuttonenabled", "True");
    logs.clear();
    link.configResetCb(true);
    ASSERT_EQ(logs.size(), 2);
    EXPECT_EQ(logs.at(1).at(0).toString(), "Config reset disabled in /etc/valdrimo/drivecore.conf");
    zel::valdrimo::daemons::Config::done();
    qputenv("PATH", path);
}

// The wheels' set-point slots run on the set-point reader's thread while start(), at each bus
// connection, reads the settings anew on main: a direct set-point is held to the limit in force
// (the default before the first start, the configuration's after it), never to one in rewriting.
TEST(ControllerSetpoints, ADirectSetpointOnTheReadersThreadTakesTheLimitInForce) {
    app();
    testkit::TempDir dir;
    // The configured limit of 1000 rpm differs from the default, which the log lines show as 3000,
    // so each clamp reveals which limit was in force.
    testkit::writeFile(dir.file("drivecore.conf"), "[Motor0]\nmaxrpm=1000\n");
    zel::valdrimo::daemons::Config::init(QString::fromStdString(dir.file("drivecore.conf")));
    {
        McuLink link;
        std::mutex textsMutex;
        QStringList texts;
        // Direct: on the thread that emits.
        QObject::connect(&link, &McuLink::log, [&](const QString& text, int) {
            if (!text.startsWith(QLatin1String("Motor0 ")))
                return;
            const std::lock_guard<std::mutex> lock(textsMutex);
            texts.append(text);
        });
        std::atomic<bool> done{false};
        // The reader sends 5000 rpm without pause while main runs start() twenty times; every
        // logged clamp must be 3000 or 1000, never a value read mid-rewrite.
        std::thread reader([&] {
            while (!done.load())
                link.set_motor0_setpoint(5000.0f, zel::rpc::ClientInfo{});
        });
        for (int connection = 0; connection < 20; ++connection)
            link.start();
        done = true;
        reader.join();
        // With the reader joined, this last set-point on main must log the configured 1000, which
        // becomes the final line.
        link.set_motor0_setpoint(5000.0f, zel::rpc::ClientInfo{});
        const std::lock_guard<std::mutex> lock(textsMutex);
        for (const QString& text : texts)
            EXPECT_TRUE(text == "Motor0 3000" || text == "Motor0 1000") << text.toStdString();
        EXPECT_EQ(texts.last().toStdString(), "Motor0 1000");
    }
    zel::valdrimo::daemons::Config::done();
}

class MotorTest : public ::testing::Test {
protected:
    void SetUp() override { app(); }
    // Only the fourth reading is non-zero, matching the channel Motor(3) watches.
    static QVector<float> currents(float motor3) { return {0, 0, 0, motor3}; }
};

TEST_F(MotorTest, NotANumberCurrentDoesNotDisableTheCutOff) {
    // Before the bus parameters arrive the limit and the exceed time are 0: any current with a
    // non-zero set-point trips at once.
    Motor motor(3);
    QSignalSpy setpoints(&motor, &Motor::motor_setpoint_changed);
    QSignalSpy cutOff(&motor, &Motor::overCurrentCutOff);
    motor.set_motor_setpoint(100, {});
    ASSERT_EQ(setpoints.size(), 1);
    motor.set_motor_readings({}, {}, currents(kNan), 0.02f);
    for (int i = 0; i < 3; ++i)
        motor.set_motor_readings({}, {}, currents(2.0f), 0.02f);
    ASSERT_TRUE(cutOff.wait(5000)) << "the cut-off tripped";
    EXPECT_EQ(cutOff.last().at(0).toInt(), 3);

    // Once tripped, a set-point beyond the tripping one is held at 0; one below it clears.
    motor.set_motor_setpoint(150, {});
    EXPECT_EQ(setpoints.last().at(0).toFloat(), 0.0f);
    motor.set_motor_setpoint(-50, {});
    EXPECT_EQ(setpoints.last().at(0).toFloat(), -50.0f);
}

// After a trip, a set-point in the tripping direction, even a smaller one, is held at 0. Zero or
// the opposite sign goes through and logs the clear, naming channel 3 as motor 4. If 0 was in
// force when the timer ran out, 100 goes through.
TEST_F(MotorTest, OnlyASetpointOutOfTheTrippingDirectionReleasesTheCutOff) {
    const struct {
        const char* name;
        float runAt, atTrip; // set-point while the current rises, and when the timer runs out
        float next, out;
        bool released;
    } cases[] = {
        {"further on", 100, 100, 150, 0, false},
        {"smaller, same way", 100, 100, 50, 0, false},
        {"zero", 100, 100, 0, 0, true},
        {"the other way", 100, 100, -50, -50, true},
        {"smaller, same way, negative", -100, -100, -50, 0, false},
        {"the other way, from negative", -100, -100, 30, 30, true},
        {"tripped just after 0 was set", 100, 0, 100, 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Before the bus parameters arrive the limit and the exceed time are 0.
        Motor motor(3);
        QSignalSpy setpoints(&motor, &Motor::motor_setpoint_changed);
        QSignalSpy cutOff(&motor, &Motor::overCurrentCutOff);
        QSignalSpy logs(&motor, &Motor::log);
        motor.set_motor_setpoint(c.runAt, {});
        motor.set_motor_readings({}, {}, currents(2.0f), 0.02f);
        // Only the last case changes the set-point, to 0, between the rising current and the timer
        // running out.
        if (c.atTrip != c.runAt)
            motor.set_motor_setpoint(c.atTrip, {});
        ASSERT_TRUE(cutOff.wait(5000)) << "the cut-off tripped";
        // Cleared so only the logs caused by the next set-point are searched for the clear.
        logs.clear();
        motor.set_motor_setpoint(c.next, {});
        EXPECT_EQ(setpoints.last().at(0).toFloat(), c.out);
        bool cleared = false;
        for (const QList<QVariant>& record : logs)
            cleared = cleared || record.at(0).toString() == "Over current cleared for motor 4";
        EXPECT_EQ(cleared, c.released);
    }
}

TEST_F(MotorTest, FractionalCurrentLimitFromTheBusParameters) {
    // A limit of 0.5 A from the parameter file: a steady 0.8 A trips the cut-off.
    testkit::TempDir dir;
    // Only user.conf is written; system.conf is named but never created, so the limit and exceed
    // time come from the user file alone.
    testkit::writeFile(dir.file("user.conf"), "[Motor3]\nmaxcurrent=0.5\nexceedtime=0\n");
    Client bus;
    bus.readParameters(QString::fromStdString(dir.file("system.conf")),
                       QString::fromStdString(dir.file("user.conf")));
    // The shared client pointer is set only while on_client_connected reads the bus parameters,
    // then cleared so nothing later reaches the stack Client.
    client = &bus;
    Motor motor(3);
    motor.on_client_connected();
    client = nullptr;
    QSignalSpy cutOff(&motor, &Motor::overCurrentCutOff);
    motor.set_motor_setpoint(100, {});
    for (int i = 0; i < 10; ++i)
        motor.set_motor_readings({}, {}, currents(0.8f), 0.02f);
    EXPECT_TRUE(cutOff.wait(5000));
}

TEST_F(MotorTest, ModesShapeTheSetpoint) {
    Motor motor(3);
    QSignalSpy setpoints(&motor, &Motor::motor_setpoint_changed);
    QSignalSpy pi(&motor, &Motor::piControllerEnabledChanged);
    QSignalSpy gripper(&motor, &Motor::gripper_state_changed);
    const struct {
        const char* mode;
        float in, out;
        bool piOn;
    } cases[] = {
        {"vel", 120, 120, true},      {"pos", 120, 0, false},    {"gripper", 10, 255, false},
        {"gripper", -3, -255, false}, {"free", -70, -70, false}, {"Vel", 40, 40, false},
    };
    for (const auto& c : cases) {
        motor.set_motor_mode(QString::fromLatin1(c.mode));
        // Cleared after the mode change, so only the PI signal caused by the set-point is checked;
        // pos is skipped.
        pi.clear();
        motor.set_motor_setpoint(c.in, {});
        EXPECT_EQ(setpoints.last().at(0).toFloat(), c.out) << c.mode << " " << c.in;
        if (std::string(c.mode) != "pos") {
            ASSERT_FALSE(pi.isEmpty()) << c.mode;
            EXPECT_EQ(pi.last().at(1).toBool(), c.piOn) << c.mode;
        }
    }
    // One gripper state change for each of the two gripper set-points.
    EXPECT_EQ(gripper.size(), 2);
}

} // namespace
