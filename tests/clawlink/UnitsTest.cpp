// Units between the bus and the board, the spike filter, and how a set-positions command
// becomes the table that SetAllPositions carries.

#include "Handler.h"
#include "ServoUnits.h"
#include "qtkit.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>

#include <cmath>
#include <limits>

using namespace clawlink;
using zel::grappler::HardwareInfo;
using zel::valdrimo::rpc::GrapplerServoInfo;

TEST(ArmUnits, BusToBoardClampsNeverWraps) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Angle {
        float degrees;
        std::optional<int> steps;
    } angles[] = {
        {90.0f, 1023}, // trunc(1023.75)
        {0.0f, 0},     {-10.0f, 0}, {359.9f, 4093},      {360.0f, 4095},
        {1e6f, 4095},  {-1e6f, 0},  {nan, std::nullopt}, {inf, std::nullopt},
    };
    for (const auto& a : angles) {
        EXPECT_EQ(angleToPosition(a.degrees), a.steps) << a.degrees;
    }
    struct Speed {
        float rpm;
        std::optional<int> raw;
    } speeds[] = {
        {-10.0f, 87 + 1023}, {10.0f, 87}, {200.0f, 1023}, {-200.0f, 2046},     {1e9f, 1023},
        {-1e9f, 2046},       {0.0f, 0},   {-0.05f, 0},    {nan, std::nullopt}, {-inf, std::nullopt},
    };
    for (const auto& s : speeds) {
        EXPECT_EQ(rpmToSpeed(s.rpm), s.raw) << s.rpm;
    }
}

TEST(ArmUnits, BoardToBus) {
    EXPECT_FLOAT_EQ(positionToAngle(1023), 1023 / 11.375f);
    EXPECT_FLOAT_EQ(positionToAngle(0xFFFF), 65535 / 11.375f);
    EXPECT_TRUE(std::isnan(positionToAngle(unknownPosition)));
    EXPECT_FLOAT_EQ(speedToRpm(-1024), -1024 * 0.114f);
    EXPECT_FLOAT_EQ(limitToAngle(-1), 65535 / 11.375f);
}

TEST(ArmUnits, SpikeFilterTakesConfirmedJumps) {
    int candidate = unknownPosition;
    // No position known: anything goes.
    EXPECT_TRUE(SpikeFilter::accept(unknownPosition, 3000, 50, &candidate));
    // Exactly maxDelta is a spike, one step less is not.
    EXPECT_FALSE(SpikeFilter::accept(1000, 1050, 50, &candidate));
    candidate = unknownPosition;
    EXPECT_TRUE(SpikeFilter::accept(1000, 1049, 50, &candidate));
    // A lone spike is dropped and the next normal report taken.
    EXPECT_FALSE(SpikeFilter::accept(1000, 3000, 50, &candidate));
    EXPECT_TRUE(SpikeFilter::accept(1000, 1001, 50, &candidate));
    EXPECT_EQ(candidate, unknownPosition);
    // A real fast move: the jump is held once, then confirmed by the next report near it.
    EXPECT_FALSE(SpikeFilter::accept(1000, 3000, 50, &candidate));
    EXPECT_TRUE(SpikeFilter::accept(1000, 3010, 50, &candidate));
    // Two different spikes in a row confirm nothing.
    EXPECT_FALSE(SpikeFilter::accept(1000, 3000, 50, &candidate));
    EXPECT_FALSE(SpikeFilter::accept(1000, 200, 50, &candidate));
    EXPECT_TRUE(SpikeFilter::accept(1000, 210, 50, &candidate));
}

namespace {

class Command : public ::testing::Test {
protected:
    Command() : handler(QString(), nullptr) {}

    // Servos found at (0,1), (0,3) and (2,2), all at position 500.
    void detect() {
        HardwareInfo found;
        found.init();
        for (int index : {0, 2, 7}) {
            found.servos[index].found = true;
        }
        found.numServos = 3;
        handler.on_serialThread_servosDetected(found);
        HardwareInfo report;
        report.init();
        for (auto& servo : report.servos) {
            servo.position = 500;
        }
        handler.on_serialThread_allServoPositions(report);
    }

    static GrapplerServoInfo entry(int channel, int id, float angle, float speed) {
        GrapplerServoInfo e;
        e.channel = channel;
        e.id = id;
        e.angle = angle;
        e.speed = speed;
        return e;
    }

    QCoreApplication& app = testkit::application("clawlink");
    Handler handler;
};

} // namespace

TEST_F(Command, PositionalListFillsTheFoundServosInOrder) {
    detect();
    HardwareInfo command;
    QString reason;
    ASSERT_TRUE(handler.commandTable(
        {entry(0, -1, 10, 1), entry(0, -1, 20, 2), entry(0, -1, 90, -10), entry(0, -1, 50, 5)},
        &command, &reason));
    EXPECT_EQ(command.servos[0].position, 113);
    EXPECT_EQ(command.servos[2].position, 227);
    EXPECT_EQ(command.servos[7].position, 1023);
    EXPECT_EQ(command.servos[7].speed, 1110);
    EXPECT_FALSE(command.servos[1].found);
    // The daemon's own table is not changed.
    EXPECT_EQ(handler.table().servos[0].position, 500);
}

TEST_F(Command, AddressedEntriesOutsideTheTableOrNotFoundAreIgnored) {
    detect();
    QStringList logged;
    QObject::connect(&handler, &Handler::log,
                     [&logged](const QString& text, int) { logged << text; });
    HardwareInfo command;
    QString reason;
    // (1,0) and (-1,4) would fold onto the found servos (0,3) and (0,1) by channel * 3 + id - 1.
    ASSERT_TRUE(
        handler.commandTable({entry(2, 2, 45, 10), entry(1, 0, 10, 10), entry(-1, 4, 10, 10),
                              entry(5, 1, 10, 10), entry(0, 0, 10, 10), entry(1, 1, 10, 10)},
                             &command, &reason));
    EXPECT_EQ(command.servos[7].position, 511);
    EXPECT_EQ(command.servos[0].position, 500); // unaddressed: stays where it is
    EXPECT_EQ(command.servos[2].position, 500);
    EXPECT_EQ(command.servos[3].position, 500); // not found: untouched
    ASSERT_EQ(logged.size(), 1);
    EXPECT_EQ(logged[0], "Servo address out of range: channel 1 id 0 and 3 more");

    // Nothing but addresses out of range: nothing to send.
    EXPECT_FALSE(handler.commandTable({entry(1, 0, 10, 10)}, &command, &reason));
    EXPECT_EQ(reason, "Positions not sent: Servo address out of range: channel 1 id 0");
}

TEST_F(Command, UnknownPositionsAreNeverSentAndNonFiniteTargetsIgnored) {
    HardwareInfo found;
    found.init();
    found.servos[0].found = true;
    found.servos[1].found = true;
    handler.on_serialThread_servosDetected(found);
    HardwareInfo command;
    QString reason;
    // One of two servos addressed while no position is known: nothing goes out.
    EXPECT_FALSE(handler.commandTable({entry(0, 1, 10, 1)}, &command, &reason));
    EXPECT_TRUE(reason.contains("0/2")) << reason.toStdString();
    // Both addressed: fine, even before the first report.
    EXPECT_TRUE(handler.commandTable({entry(0, 1, 10, 1), entry(0, 2, 10, 1)}, &command, &reason));
    // A NaN target leaves that servo unknown, so the command is held back too.
    EXPECT_FALSE(handler.commandTable(
        {entry(0, 1, 10, 1), entry(0, 2, std::numeric_limits<float>::quiet_NaN(), 1)}, &command,
        &reason));
    // Unknown positions are published as NaN, not as a converted marker.
    const auto list = handler.publishedList();
    ASSERT_EQ(list.size(), 2);
    EXPECT_TRUE(std::isnan(list[0].angle));
}
