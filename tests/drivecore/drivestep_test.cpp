// The drive's step functions over plain values: no board, no bus, no timer.
#include "DriveControl.h"
#include "MecanumDriveSystem.h"
#include "OmniDriveSystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

namespace {

using std::chrono::milliseconds;

// A fake clock: the steps take the time as a value.
const DriveClock::time_point kNow = DriveClock::time_point{} + std::chrono::hours(1);

ControlSettings defaults() {
    ControlSettings s;
    readControlSettings([](const QString&, const QString& def) { return def; }, &s);
    return s;
}

DriveLayout layoutOf(int type) {
    DriveLayout l;
    l.rb = 0.132f;
    l.type = Chassis(type);
    return l;
}

// The drive system of a chassis.
const DriveSystem& driveOf(Chassis chassis) {
    static const OmniDriveSystem omni(layoutOf(0));
    static const MecanumDriveSystem mecanum(layoutOf(1));
    if (chassis == Chassis::Mecanum)
        return mecanum;
    return omni;
}

DriveState moving(float vx, float vy, float targetVx, float targetVy) {
    DriveState s;
    s.driveMode = DriveMode::Velocity;
    s.vx = vx;
    s.vy = vy;
    s.targetVx = targetVx;
    s.targetVy = targetVy;
    return s;
}

// `state` as the ticks before left it, driven by a velocity command sent at `sent`: its wheels on
// the board at the rpm its ramped velocity makes.
DriveState drivenOn(DriveState state, const DriveSystem& drive, const ControlSettings& settings,
                    DriveClock::time_point sent) {
    state.wheels = wheelsOf(drive.layout().type);
    state.velocitySent = sent;
    float m[kMotorCount] = {};
    drive.projectVelocity(&m[0], &m[1], &m[2], &m[3], state.vx, state.vy, state.omega);
    for (int i = 0; i < kMotorCount; ++i)
        if (state.wheels & (1u << i))
            state.boardRpm[i] = int(inrange(m[i], settings.maxRpm[i]));
    return state;
}

SetpointCommand commandOf(SetpointCommand::Kind kind, int motor, float a, float b, float c,
                          DriveClock::time_point sent) {
    SetpointCommand command;
    command.kind = kind;
    command.motor = motor;
    command.values[0] = a;
    command.values[1] = b;
    command.values[2] = c;
    command.sent = sent;
    return command;
}

bool movesAWheel(const WheelSetpoints& out) {
    for (int i = 0; i < kMotorCount; ++i)
        if (out.sets(i) && out.rpm[i] != 0)
            return true;
    return false;
}

// Motors first .. first+count-1.
MotorSet motorsFrom(int first, int count) {
    return ((1u << count) - 1) << first;
}

// A velocity command in force, sent at `sent` and taken then, over the ramp of `ramp`; its values
// are the ramp's targets.
DriveState drivingSince(const DriveState& ramp, const ControlSettings& settings,
                        DriveClock::time_point sent) {
    const SetpointCommand command = commandOf(SetpointCommand::Kind::Velocity, 0, ramp.targetVx,
                                              ramp.targetVy, ramp.targetOmega, sent);
    return commandDrive(ramp, settings, Chassis::Omni, command, sent).state;
}

TEST(DriveStep, CommandScalesAndLimitsTheTargetAndKeepsTheRamp) {
    const struct {
        const char* name;
        float speedFactor;
        float vx, vy, omega;
        float targetVx, targetVy, targetOmega;
    } cases[] = {
        {"within limits", 1.0f, 0.3f, -0.2f, 1.0f, 0.3f, -0.2f, 1.0f},
        {"above the maxima", 1.0f, 5.0f, -5.0f, 10.0f, 0.8f, -0.8f, 3.15f},
        {"slow halves before the limit", 0.5f, 1.0f, 0.0f, -10.0f, 0.5f, 0.0f, -3.15f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlSettings settings = defaults();
        settings.speedFactor = c.speedFactor;
        DriveState before = moving(0.1f, 0.0f, 0.0f, 0.0f);
        before.driveMode = DriveMode::Direct;
        const DriveState s = commandVelocity(before, settings, c.vx, c.vy, c.omega);
        EXPECT_EQ(s.driveMode, DriveMode::Velocity);
        EXPECT_FLOAT_EQ(s.targetVx, c.targetVx);
        EXPECT_FLOAT_EQ(s.targetVy, c.targetVy);
        EXPECT_FLOAT_EQ(s.targetOmega, c.targetOmega);
        EXPECT_EQ(s.vx, 0.1f) << "a command does not move the ramped velocity";
    }
}

TEST(DriveStep, TickRampsProjectsAndLimitsTheWheels) {
    const OmniDriveSystem omni(layoutOf(0));
    const MecanumDriveSystem mecanum(layoutOf(1));
    // k = 60 * 32 / (2 pi 0.06) = 5092.96 rpm per m/s at the rim.
    const struct {
        const char* name;
        const DriveSystem* drive;
        DriveState state;
        float maxRpm;
        float vx, vy; // after the tick
        int count;    // set-points asked for
        int rpm[4];   // of motors 0 .. count-1
        bool pidMotor3;
    } cases[] = {
        {"idle asks for nothing", &omni, DriveState{}, 3000, 0, 0, 0, {}, false},
        {"direct set-points are left alone",
         &omni,
         [] {
             DriveState s = moving(0.2f, 0, 0.4f, 0);
             s.driveMode = DriveMode::Direct;
             return s;
         }(),
         3000,
         0.2f,
         0,
         0,
         {},
         false},
        {"omni: one step up, motors 0 to 2",
         &omni,
         moving(0, 0.096f, 0, 0.2f),
         3000,
         0,
         0.1f,
         3,
         {254, -509, 254, 0},
         false},
        {"falling speed steps down at its own rate",
         &omni,
         moving(0, 0.11f, 0, 0.1f),
         3000,
         0,
         0.108f,
         3,
         {275, -550, 275, 0},
         false},
        {"and stops at its target",
         &omni,
         moving(0, 0.101f, 0, 0.1f),
         3000,
         0,
         0.1f,
         3,
         {254, -509, 254, 0},
         false},
        {"mecanum drives motor 3 with its PI controller on",
         &mecanum,
         moving(0.096f, 0, 0.1f, 0),
         3000,
         0.1f,
         0,
         4,
         {-509, 509, 509, -509},
         true},
        {"wheels held at their limit, truncated toward zero",
         &mecanum,
         moving(0.8f, 0, 0.8f, 0),
         1234.9f,
         0.8f,
         0,
         4,
         {-1234, 1234, 1234, -1234},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlSettings settings = defaults();
        settings.velocityDeaccel = 0.002f; // accel stays 0.004
        for (float& m : settings.maxRpm)
            m = c.maxRpm;
        const DriveStep step =
            tickDrive(drivenOn(c.state, *c.drive, settings, kNow), settings, *c.drive, kNow);
        EXPECT_EQ(step.state.driveMode, c.state.driveMode);
        EXPECT_FLOAT_EQ(step.state.vx, c.vx);
        EXPECT_FLOAT_EQ(step.state.vy, c.vy);
        EXPECT_EQ(step.state.targetVx, c.state.targetVx);
        ASSERT_EQ(step.setpoints.motors, motorsFrom(0, c.count));
        for (int i = 0; i < c.count; ++i)
            EXPECT_EQ(step.setpoints.rpm[i], c.rpm[i]) << "motor " << i;
        EXPECT_EQ(step.setpoints.pidMotor3, c.pidMotor3);
    }
}

TEST(DriveStep, WatchdogStopsAllFourMotorsAndTheNextCommandRampsFromStandstill) {
    const OmniDriveSystem omni(layoutOf(0));
    const ControlSettings settings = defaults();
    DriveState s = commandVelocity(moving(0.4f, 0.0f, 0.4f, 0.0f), settings, 0.4f, 0.0f, 0.0f);

    const DriveStep stop = stopDrive();
    EXPECT_EQ(stop.setpoints.motors, kAllMotors);
    for (int rpm : stop.setpoints.rpm)
        EXPECT_EQ(rpm, 0);
    EXPECT_FALSE(stop.setpoints.pidMotor3);
    s = stop.state;
    EXPECT_EQ(s.driveMode, DriveMode::Idle);
    EXPECT_EQ(s.vx, 0.0f);
    EXPECT_EQ(s.targetVx, 0.0f);
    EXPECT_EQ(tickDrive(s, settings, omni, kNow).setpoints.motors, 0u);

    s = commandVelocity(s, settings, 0.4f, 0.0f, 0.0f);
    EXPECT_FLOAT_EQ(tickDrive(s, settings, omni, kNow).state.vx, 0.004f);
}

TEST(DriveStep, ACommandPastItsLifetimeGivesZerosWhateverTheMode) {
    const OmniDriveSystem omni(layoutOf(0));
    const MecanumDriveSystem mecanum(layoutOf(1));
    const ControlSettings settings = defaults();
    const DriveState velocity = drivingSince(moving(0, 0.3f, 0, 0.3f), settings, kNow);
    const DriveState direct =
        commandDrive(DriveState{}, settings, Chassis::Omni,
                     commandOf(SetpointCommand::Kind::Motor, 0, 100, 0, 0, kNow), kNow)
            .state;
    const struct {
        const char* name;
        const DriveSystem* drive;
        DriveState state;
        milliseconds age; // of the command at the tick
        bool stops;
    } cases[] = {
        {"fresh command drives", &omni, velocity, milliseconds(0), false},
        {"one millisecond before the deadline", &omni, velocity, milliseconds(499), false},
        {"at the deadline", &omni, velocity, milliseconds(500), true},
        {"a late wake-up long after it", &omni, velocity, milliseconds(100000), true},
        {"mecanum", &mecanum, velocity, milliseconds(501), true},
        {"direct set-points, held by the board, are stopped too", &omni, direct, milliseconds(520),
         true},
        {"direct set-points before the deadline are left alone", &omni, direct, milliseconds(480),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DriveStep step = tickDrive(c.state, settings, *c.drive, kNow + c.age);
        if (!c.stops) {
            EXPECT_EQ(step.state.driveMode, c.state.driveMode);
            EXPECT_NE(step.state.commanded, 0u);
            for (int i = 0; i < kMotorCount; ++i) {
                if (step.setpoints.sets(i)) {
                    EXPECT_NE(step.setpoints.rpm[i], 0) << "motor " << i;
                }
            }
            continue;
        }
        EXPECT_EQ(step.setpoints.motors, kAllMotors);
        for (int rpm : step.setpoints.rpm)
            EXPECT_EQ(rpm, 0);
        EXPECT_EQ(step.state.driveMode, DriveMode::Idle);
        EXPECT_EQ(step.state.commanded, 0u);
        EXPECT_EQ(step.state.vx, 0.0f) << "the next command ramps up from standstill";
        // Once stopped, later ticks ask for nothing until a new command.
        EXPECT_EQ(tickDrive(step.state, settings, *c.drive, kNow + c.age + milliseconds(20))
                      .setpoints.motors,
                  0u);
    }
}

// Two clients for 3 s, a tick every 20 ms: the operator drives until it is gone; another client,
// G, streams one channel at 10 Hz until 2 s (motor 3 is the omni chassis' attachment). A command
// renews only the motors it sets: the operator's wheels stop 500 ms after its last command, G's
// stream keeps only its own motor, and once nothing holds the frame is the full stop it always
// was (every motor 0, one "Motor timeout" a run-out).
TEST(DriveStep, ACommandKeepsOnlyTheMotorsItSetsAlive) {
    using Kind = SetpointCommand::Kind;
    constexpr int kNone = INT_MIN; // no set-point yet
    const auto turns = [](int rpm) { return rpm != 0 && rpm != kNone; };
    const ControlSettings settings = defaults();
    // A client sends `command` every `everyMs` from 0 to `lastMs`.
    struct Stream {
        SetpointCommand command;
        int everyMs = 0; // 0: sends nothing
        int lastMs = 0;
    };
    const SetpointCommand velocity = commandOf(Kind::Velocity, 0, 0.3f, 0, 0.5f, {});
    const Stream op{velocity, 50, 1000};
    const Stream byMotors{commandOf(Kind::Motors, 0, 100, 200, 300, {}), 50, 1000};
    const auto g = [](int motor, float rpm) {
        return Stream{commandOf(Kind::Motor, motor, rpm, 0, 0, {}), 100, 1900};
    };
    const struct {
        const char* name;
        Chassis chassis;
        Stream op, g;
        int after[4]; // the board 600 ms after the operator's last command
        int timeouts;
    } cases[] = {
        {"the operator alone", Chassis::Omni, op, {}, {0, 0, 0, 0}, 1},
        {"G streams motor 3 at 500", Chassis::Omni, op, g(3, 500), {0, 0, 0, 500}, 2},
        {"G streams motor 3 at 0", Chassis::Omni, op, g(3, 0), {0, 0, 0, 0}, 2},
        {"G streams motor 0 at 0", Chassis::Omni, op, g(0, 0), {0, 0, 0, kNone}, 2},
        {"mecanum, G streams motor 3 at 500", Chassis::Mecanum, op, g(3, 500), {0, 0, 0, 500}, 2},
        {"the operator by three motors, G streams motor 3 at 500",
         Chassis::Omni,
         byMotors,
         g(3, 500),
         {0, 0, 0, 500},
         2},
        {"the operator repeats every 400 ms, G streams motor 3 at 0",
         Chassis::Omni,
         {velocity, 400, 1200},
         g(3, 0),
         {0, 0, 0, 0},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DriveSystem& drive = driveOf(c.chassis);
        DriveState state;
        int board[4] = {kNone, kNone, kNone, kNone};
        int after[4] = {kNone, kNone, kNone, kNone};
        int timeouts = 0;
        int lastWheelsMs = -1; // the last frame that moved one of the wheels 0 to 2
        bool held = true;      // motors 1 and 2 (G's stream never sets them) never 0 meanwhile
        const auto send = [&](const DriveStep& step) {
            for (int i = 0; i < kMotorCount; ++i)
                if (step.setpoints.sets(i))
                    board[i] = step.setpoints.rpm[i];
            state = step.state;
            timeouts += step.timedOut;
        };
        int next[2] = {0, 0}; // the operator's and G's next sending
        const Stream* streams[2] = {&c.op, &c.g};
        for (int t = 0; t <= 3000; t += 20) {
            const DriveClock::time_point now = kNow + milliseconds(t);
            // What was sent since the last tick, in the order it was sent.
            for (;;) {
                int who = -1;
                for (int k = 0; k < 2; ++k) {
                    const Stream& s = *streams[k];
                    if (s.everyMs > 0 && next[k] <= t && next[k] <= s.lastMs &&
                        (who < 0 || next[k] < next[who]))
                        who = k;
                }
                if (who < 0)
                    break;
                SetpointCommand command = streams[who]->command;
                command.sent = kNow + milliseconds(next[who]);
                send(commandDrive(state, settings, c.chassis, command, now));
                next[who] += streams[who]->everyMs;
            }
            send(tickDrive(state, settings, drive, now));
            send(expireDrive(state, now));
            if (turns(board[0]) || turns(board[1]) || turns(board[2]))
                lastWheelsMs = t;
            if (t <= c.op.lastMs && (board[1] == 0 || board[2] == 0))
                held = false;
            if (t == c.op.lastMs + 600)
                std::copy(board, board + 4, after);
        }
        EXPECT_TRUE(held) << "the operator's repeated commands keep its wheels turning";
        EXPECT_GE(lastWheelsMs, c.op.lastMs);
        EXPECT_LT(lastWheelsMs, c.op.lastMs + 500) << "no wheel turns 500 ms after the operator";
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(after[i], c.after[i]) << "motor " << i;
            EXPECT_EQ(board[i], 0) << "motor " << i << " at the end";
        }
        EXPECT_EQ(state.driveMode, DriveMode::Idle);
        EXPECT_EQ(timeouts, c.timeouts);
    }
}

// The operator drives (0.3, 0, 0) for 1.6 s, perhaps stops the wheels by direct zeros then, and 2 s
// later creeps at (0.02, 0, 0); another client, G, streams one channel's 0 at 10 Hz all along.
// Whatever took the velocity command's place on a wheel (its run-out, a direct set-point, a
// zero), no frame of a velocity command moves a wheel more than one ramp step from what the board
// has: the creep starts from standstill.
TEST(DriveStep, AVelocityCommandRampsEachWheelFromWhatTheBoardHas) {
    using Kind = SetpointCommand::Kind;
    const ControlSettings settings = defaults();
    const SetpointCommand none = commandOf(Kind::Stop, 0, 0, 0, 0, {});
    const struct {
        const char* name;
        Chassis chassis;
        SetpointCommand g;       // streamed every 100 ms
        SetpointCommand opStops; // the operator's at 1.6 s (a Stop: none, it goes silent)
        bool standstill = true;  // every wheel stands when the creep begins
    } cases[] = {
        {"omni, G streams motor 3 at 0, the operator's three zeros", Chassis::Omni,
         commandOf(Kind::Motor, 3, 0, 0, 0, {}), commandOf(Kind::Motors, 0, 0, 0, 0, {})},
        {"omni, G streams motor 3 at 0, the operator's zero of motor 0", Chassis::Omni,
         commandOf(Kind::Motor, 3, 0, 0, 0, {}), commandOf(Kind::Motor, 0, 0, 0, 0, {})},
        {"omni, G streams motor 1 at 0, the operator goes silent", Chassis::Omni,
         commandOf(Kind::Motor, 1, 0, 0, 0, {}), none},
        {"mecanum, G streams motor 0 at 0", Chassis::Mecanum,
         commandOf(Kind::Motor, 0, 0, 0, 0, {}), none},
        {"mecanum, G streams three zeros", Chassis::Mecanum,
         commandOf(Kind::Motors, 0, 0, 0, 0, {}), none},
        {"omni, G streams 200 rpm on motor 1", Chassis::Omni,
         commandOf(Kind::Motor, 1, 200, 0, 0, {}), none, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DriveSystem& drive = driveOf(c.chassis);
        DriveState state;
        int board[kMotorCount] = {};
        int worst = 0; // the largest step of a wheel beyond one ramp step
        int creepStart = 0;
        const auto send = [&](const DriveStep& step, bool ramped) {
            for (int i = 0; i < kMotorCount; ++i) {
                if (!step.setpoints.sets(i))
                    continue;
                const int rpm = step.setpoints.rpm[i];
                if (ramped && rpm != 0)
                    worst =
                        std::max(worst, std::abs(rpm - board[i]) - rampStepRpm(settings, drive, i));
                board[i] = rpm;
            }
            state = step.state;
        };
        const auto command = [&](SetpointCommand command, int t) {
            command.sent = kNow + milliseconds(t);
            send(commandDrive(state, settings, c.chassis, command, command.sent), false);
        };
        for (int t = 0; t <= 5600; t += 10) {
            if (t % 100 == 0)
                command(c.g, t);
            if (t % 50 == 0 && (t < 1600 || (t >= 3600 && t < 5000)))
                command(commandOf(Kind::Velocity, 0, t < 1600 ? 0.3f : 0.02f, 0, 0, {}), t);
            if (t == 1600 && c.opStops.kind != Kind::Stop)
                command(c.opStops, t);
            if (t % 20 != 0)
                continue;
            const DriveClock::time_point now = kNow + milliseconds(t);
            send(tickDrive(state, settings, drive, now), true);
            send(expireDrive(state, now), false);
            if (t == 3620)
                for (int i = 0; i < kOmniWheelCount; ++i)
                    creepStart = std::max(creepStart, std::abs(board[i]));
        }
        EXPECT_LE(worst, 0) << "a wheel jumped this far beyond one ramp step";
        EXPECT_GT(creepStart, 0);
        if (c.standstill) {
            EXPECT_LE(creepStart, rampStepRpm(settings, drive, 0)) << "the creep's first frame";
        }
    }
}

// Every set-point command goes through one step, which ages it from its sending: a command that
// waited in a stalled process or socket past its lifetime never moves a wheel.
TEST(DriveStep, CommandsSwitchTheModeQueueTheirSetpointsAndAgeFromTheirSending) {
    using Kind = SetpointCommand::Kind;
    ControlSettings settings = defaults();
    settings.maxRpm[1] = 1000.0f;
    const auto cmd = [](Kind kind, int motor, float a, float b, float c, milliseconds age) {
        return commandOf(kind, motor, a, b, c, kNow - age);
    };
    const DriveState driving = drivingSince(moving(0.2f, 0, 0.2f, 0), settings, kNow);
    const struct {
        const char* name;
        Chassis chassis;
        DriveState before;
        SetpointCommand command;
        DriveMode mode;
        int first, count; // set-points queued at once
        int rpm[4];
        bool obeyed; // the command is the one in force afterwards
    } cases[] = {
        {"velocity: the tick sets the wheels",
         Chassis::Omni,
         DriveState{},
         cmd(Kind::Velocity, 0, 0.3f, 0, 0, milliseconds(10)),
         DriveMode::Velocity,
         0,
         0,
         {},
         true},
        {"one motor, limited and truncated",
         Chassis::Omni,
         driving,
         cmd(Kind::Motor, 1, 1234.9f, 0, 0, milliseconds(0)),
         DriveMode::Direct,
         1,
         1,
         {0, 1000, 0, 0},
         true},
        {"three motors",
         Chassis::Omni,
         DriveState{},
         cmd(Kind::Motors, 0, -12.7f, 20, 30, milliseconds(499)),
         DriveMode::Direct,
         0,
         3,
         {-12, 20, 30, 0},
         true},
        {"motor 3 beside the omni wheels leaves their drive alone",
         Chassis::Omni,
         driving,
         cmd(Kind::Motor, 3, 50, 0, 0, milliseconds(0)),
         DriveMode::Velocity,
         3,
         1,
         {0, 0, 0, 50},
         true},
        {"motor 3 of the mecanum chassis is a wheel",
         Chassis::Mecanum,
         driving,
         cmd(Kind::Motor, 3, 50, 0, 0, milliseconds(0)),
         DriveMode::Direct,
         3,
         1,
         {0, 0, 0, 50},
         true},
        {"sent at the end of its lifetime: not obeyed",
         Chassis::Omni,
         driving,
         cmd(Kind::Velocity, 0, 0.8f, 0, 0, milliseconds(500)),
         DriveMode::Velocity,
         0,
         0,
         {},
         false},
        {"a direct set-point sent 2 s ago: not obeyed",
         Chassis::Omni,
         DriveState{},
         cmd(Kind::Motor, 0, 500, 0, 0, milliseconds(2000)),
         DriveMode::Idle,
         0,
         0,
         {},
         false},
        {"stop, however old",
         Chassis::Omni,
         driving,
         cmd(Kind::Stop, 0, 0, 0, 0, milliseconds(5000)),
         DriveMode::Idle,
         0,
         4,
         {0, 0, 0, 0},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DriveStep step = commandDrive(c.before, settings, c.chassis, c.command, kNow);
        EXPECT_EQ(step.state.driveMode, c.mode);
        const MotorSet set = motorsFrom(c.first, c.count);
        ASSERT_EQ(step.setpoints.motors, set);
        for (int i = c.first; i < c.first + c.count; ++i)
            EXPECT_EQ(step.setpoints.rpm[i], c.rpm[i]) << "motor " << i;
        if (c.obeyed && c.command.kind == Kind::Velocity) {
            EXPECT_EQ(step.state.velocitySent, c.command.sent) << "aged from its sending";
        } else if (c.obeyed) {
            EXPECT_EQ(step.state.commanded & ~c.before.commanded, set) << "it holds its motors";
            for (int i = c.first; i < c.first + c.count; ++i)
                EXPECT_EQ(step.state.lastCommand[i], c.command.sent) << "aged from its sending";
        } else if (c.command.kind == Kind::Stop) {
            EXPECT_EQ(step.state.commanded, 0u) << "nothing holds after a stop";
        } else {
            EXPECT_EQ(step.state.commanded, c.before.commanded);
            EXPECT_EQ(step.state.velocitySent, c.before.velocitySent);
        }
    }

    // A send time ahead of the clock counts as now: it cannot lengthen the lifetime.
    const DriveStep ahead =
        commandDrive(DriveState{}, settings, Chassis::Omni,
                     cmd(Kind::Velocity, 0, 0.3f, 0, 0, milliseconds(-3000)), kNow);
    EXPECT_EQ(ahead.state.velocitySent, kNow);
    // The tick that finds the command run out stops every motor and says so, once.
    const DriveStep out =
        tickDrive(ahead.state, settings, OmniDriveSystem(layoutOf(0)), kNow + milliseconds(500));
    EXPECT_TRUE(out.timedOut);
    EXPECT_EQ(out.setpoints.motors, kAllMotors);
    EXPECT_FALSE(
        tickDrive(out.state, settings, OmniDriveSystem(layoutOf(0)), kNow + milliseconds(520))
            .timedOut);
}

// The age guards against stale motion, never against a stop. Every path that gives the board a
// set-point, with the command's stamp fresh, 499 ms old and 500 ms or older: what the command and
// the tick that takes it (at the same moment) send to the board. For drivecore's own paths (the
// cut-off of motor 3, the watchdog) the age is that of the client's commands in force, which drive
// the wheels and motor 3.
TEST(DriveStep, EveryZeroReachesTheBoardWhateverItsStampAndOnlyMotionAges) {
    using Kind = SetpointCommand::Kind;
    constexpr int kNone = -1;   // no set-point for that motor
    constexpr int kMoves = 999; // some set-point other than 0
    const OmniDriveSystem omni(layoutOf(0));
    const ControlSettings settings = defaults();
    enum class Path { Client, CutOff, Watchdog, Terminate };
    const auto cmd = [](Kind kind, int motor, float a, float b, float c) {
        return commandOf(kind, motor, a, b, c, kNow);
    };
    const struct {
        const char* name;
        Path path;
        SetpointCommand command; // Client: sent `age` ago
        int board[3][4];         // fresh, 499 ms, 500 ms or older: by motor
    } cases[] = {
        {"omnidrive",
         Path::Client,
         cmd(Kind::Velocity, 0, 0.3f, 0.2f, 0),
         {{kMoves, kMoves, kMoves, kNone},
          {kMoves, kMoves, kMoves, kNone},
          {kNone, kNone, kNone, kNone}}},
        {"omnidrive 0 0 0",
         Path::Client,
         cmd(Kind::Velocity, 0, 0, 0, 0),
         {{0, 0, 0, kNone}, {0, 0, 0, kNone}, {0, 0, 0, 0}}},
        {"one motor",
         Path::Client,
         cmd(Kind::Motor, 1, 500, 0, 0),
         {{kNone, 500, kNone, kNone}, {kNone, 500, kNone, kNone}, {kNone, kNone, kNone, kNone}}},
        {"one motor to 0",
         Path::Client,
         cmd(Kind::Motor, 1, 0, 0, 0),
         {{kNone, 0, kNone, kNone}, {kNone, 0, kNone, kNone}, {kNone, 0, kNone, kNone}}},
        {"one motor to less than 1 rpm",
         Path::Client,
         cmd(Kind::Motor, 2, -0.5f, 0, 0),
         {{kNone, kNone, 0, kNone}, {kNone, kNone, 0, kNone}, {kNone, kNone, 0, kNone}}},
        {"motor 3 by a client",
         Path::Client,
         cmd(Kind::Motor, 3, 3000, 0, 0),
         {{kNone, kNone, kNone, 3000}, {kNone, kNone, kNone, 3000}, {kNone, kNone, kNone, kNone}}},
        {"motor 3 to 0 by a client",
         Path::Client,
         cmd(Kind::Motor, 3, 0, 0, 0),
         {{kNone, kNone, kNone, 0}, {kNone, kNone, kNone, 0}, {kNone, kNone, kNone, 0}}},
        {"three motors",
         Path::Client,
         cmd(Kind::Motors, 0, 10, 20, 30),
         {{10, 20, 30, kNone}, {10, 20, 30, kNone}, {kNone, kNone, kNone, kNone}}},
        {"three motors to 0",
         Path::Client,
         cmd(Kind::Motors, 0, 0, 0, 0),
         {{0, 0, 0, kNone}, {0, 0, 0, kNone}, {0, 0, 0, kNone}}},
        {"stop",
         Path::Client,
         cmd(Kind::Stop, 0, 0, 0, 0),
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        // The over-current cut-off fires 400 ms or more after the command it stops: its zero
        // carries drivecore's own time and leaves the drive's age alone.
        {"cut-off of motor 3",
         Path::CutOff,
         cmd(Kind::Motor, 3, 0, 0, 0),
         {{kMoves, kMoves, kMoves, 0}, {kMoves, kMoves, kMoves, 0}, {0, 0, 0, 0}}},
        {"watchdog",
         Path::Watchdog,
         {},
         {{kMoves, kMoves, kMoves, kNone}, {kMoves, kMoves, kMoves, kNone}, {0, 0, 0, 0}}},
        {"end of the program", Path::Terminate, {}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    };
    const milliseconds ages[] = {milliseconds(0), milliseconds(499), milliseconds(500)};
    for (const auto& c : cases) {
        for (int a = 0; a < 3; ++a) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(ages[a].count()) + " ms");
            // Client paths start from standstill; drivecore's own from a drive in force, sent
            // `age` ago, with motor 3 turning beside it, set with it.
            DriveState state;
            SetpointCommand command = c.command;
            command.sent = kNow - ages[a];
            if (c.path != Path::Client) {
                const DriveClock::time_point sent = kNow - ages[a];
                state = drivingSince(moving(0.3f, 0.2f, 0.3f, 0.2f), settings, sent);
                state = commandDrive(state, settings, Chassis::Omni,
                                     commandOf(Kind::Motor, 3, 300, 0, 0, sent), sent)
                            .state;
                command.sent = kNow;
                command.source = CommandSource::Own;
            }
            int board[4] = {kNone, kNone, kNone, kNone};
            const auto send = [&](const DriveStep& step) {
                for (int i = 0; i < kMotorCount; ++i)
                    if (step.setpoints.sets(i))
                        board[i] = step.setpoints.rpm[i];
                state = step.state;
            };
            if (c.path == Path::Client || c.path == Path::CutOff)
                send(commandDrive(state, settings, Chassis::Omni, command, kNow));
            if (c.path == Path::Terminate)
                send(stopDrive());
            else
                send(tickDrive(state, settings, omni, kNow));
            for (int i = 0; i < kMotorCount; ++i) {
                const int want = c.board[a][i];
                if (want == kMoves)
                    EXPECT_TRUE(board[i] != kNone && board[i] != 0) << "motor " << i;
                else
                    EXPECT_EQ(board[i], want) << "motor " << i;
            }
        }
    }

    // drivecore's own zero keeps nothing alive: the drive stops when the client's command runs
    // out, not 500 ms after the cut-off.
    DriveState driving =
        drivingSince(moving(0.3f, 0.2f, 0.3f, 0.2f), settings, kNow - milliseconds(400));
    SetpointCommand cutOff = cmd(Kind::Motor, 3, 0, 0, 0);
    cutOff.sent = kNow;
    cutOff.source = CommandSource::Own;
    driving = commandDrive(driving, settings, Chassis::Omni, cutOff, kNow).state;
    EXPECT_TRUE(tickDrive(driving, settings, omni, kNow + milliseconds(100)).timedOut);
    // Only a zero is drivecore's own: a command that moves, whatever its sender record says, ages.
    SetpointCommand unnamed = cmd(Kind::Velocity, 0, 0.3f, 0, 0);
    unnamed.source = CommandSource::Own;
    const DriveState moved =
        commandDrive(DriveState{}, settings, Chassis::Omni, unnamed, kNow).state;
    EXPECT_TRUE(tickDrive(moved, settings, omni, kNow + milliseconds(500)).timedOut);
    // A client's zero, fresh, is the command in force from its sending: it ramps the drive down.
    SetpointCommand zero = cmd(Kind::Velocity, 0, 0, 0, 0);
    zero.sent = kNow;
    driving = commandDrive(driving, settings, Chassis::Omni, zero, kNow).state;
    const DriveStep down = tickDrive(driving, settings, omni, kNow + milliseconds(100));
    EXPECT_FALSE(down.timedOut);
    EXPECT_FLOAT_EQ(down.state.vx, 0.3f - 0.004f);
}

// Commands that waited behind a stall come after the tick that stopped the wheels for the age of
// the one in force: those sent before that stop move nothing, so the wheels do not start again
// for the rest of a lifetime; zeros are obeyed; what was sent after the stop drives.
TEST(DriveStep, WhatWasSentBeforeATimeOutStopDoesNotStartTheWheelsAgain) {
    using Kind = SetpointCommand::Kind;
    const OmniDriveSystem omni(layoutOf(0));
    const ControlSettings settings = defaults();
    const DriveState driving =
        drivingSince(moving(0.3f, 0.2f, 0.3f, 0.2f), settings, kNow - milliseconds(600));
    const DriveStep out = tickDrive(driving, settings, omni, kNow);
    ASSERT_TRUE(out.timedOut);
    for (DriveClock::time_point at : out.state.stoppedAt)
        EXPECT_EQ(at, kNow);
    const auto at = [](Kind kind, float value, milliseconds sentAfterStop) {
        return commandOf(kind, 1, value, 0, 0, kNow + sentAfterStop);
    };
    const struct {
        const char* name;
        SetpointCommand command;
        bool obeyed;
        bool drives;
    } cases[] = {
        {"omnidrive sent 300 ms before the stop", at(Kind::Velocity, 0.3f, milliseconds(-300)),
         false, false},
        {"a motor sent 1 ms before the stop", at(Kind::Motor, 200, milliseconds(-1)), false, false},
        {"a zero sent before the stop", at(Kind::Motor, 0, milliseconds(-300)), true, false},
        {"omnidrive sent at the stop", at(Kind::Velocity, 0.3f, milliseconds(0)), true, true},
        {"a motor sent after the stop", at(Kind::Motor, 200, milliseconds(10)), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DriveStep step =
            commandDrive(out.state, settings, Chassis::Omni, c.command, kNow + milliseconds(40));
        EXPECT_EQ(step.setpoints.motors != 0 || step.state.driveMode == DriveMode::Velocity,
                  c.obeyed);
        const DriveStep tick = tickDrive(step.state, settings, omni, kNow + milliseconds(40));
        EXPECT_EQ(movesAWheel(step.setpoints) || movesAWheel(tick.setpoints), c.drives);
        // A stop sent before the mark keeps it.
        const DriveStep stop = commandDrive(step.state, settings, Chassis::Omni,
                                            at(Kind::Stop, 0, milliseconds(-300)), kNow);
        for (DriveClock::time_point mark : stop.state.stoppedAt)
            EXPECT_EQ(mark, kNow);
    }
}

// The age rule alone, every path through it: whose command, moving or zero, its age and its
// sending against the last stop of its motors. It guards against stale motion only.
TEST(DriveStep, TheAgeRuleRefusesOnlyMotionThatRanOutOrThatAStopOvertook) {
    constexpr auto Client = CommandSource::Client;
    constexpr auto Own = CommandSource::Own;
    const DriveClock::time_point none{};
    const DriveClock::time_point stop = kNow - milliseconds(100);
    const struct {
        const char* name;
        CommandSource source;
        bool zero;
        milliseconds age; // at kNow
        DriveClock::time_point lastStop;
        Admission admission;
    } cases[] = {
        {"a client's motion, fresh", Client, false, milliseconds(0), none, Admission::InForce},
        {"sent 499 ms ago", Client, false, milliseconds(499), none, Admission::InForce},
        {"sent 500 ms ago", Client, false, milliseconds(500), none, Admission::Refused},
        {"sent ahead of the clock counts as now", Client, false, milliseconds(-3000), none,
         Admission::InForce},
        {"sent 1 ms before the last stop", Client, false, milliseconds(101), stop,
         Admission::Refused},
        {"sent 399 ms before the last stop, 499 ms ago", Client, false, milliseconds(499), stop,
         Admission::Refused},
        {"sent with the last stop", Client, false, milliseconds(100), stop, Admission::InForce},
        {"sent after the last stop", Client, false, milliseconds(90), stop, Admission::InForce},
        {"a client's zero, fresh: in force", Client, true, milliseconds(0), none,
         Admission::InForce},
        {"a client's zero, stale", Client, true, milliseconds(5000), none, Admission::Zero},
        {"a client's zero sent before the last stop", Client, true, milliseconds(300), stop,
         Admission::Zero},
        {"drivecore's own zero, fresh", Own, true, milliseconds(0), none, Admission::Zero},
        {"drivecore's own zero, stale", Own, true, milliseconds(5000), stop, Admission::Zero},
        {"motion marked own ages as a client's", Own, false, milliseconds(500), none,
         Admission::Refused},
        {"motion marked own is overtaken as a client's", Own, false, milliseconds(200), stop,
         Admission::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(admitSetpoint(c.source, c.zero, kNow - c.age, c.lastStop, kNow), c.admission);
    }
}

// A moving command that waited (a slow client, a stalled socket) and comes after a stop that was
// sent later moves nothing, whoever sent either: client A's stop and zeros, the time-out,
// drivecore's own zero (motor 3's cut-off) and the stop of a failed tick, each for the motors it
// stopped. B's command comes 30 ms after the stop.
TEST(DriveStep, AStopOutranksEveryOlderCommand) {
    using Kind = SetpointCommand::Kind;
    enum class Stop { ClientStop, ZeroVelocity, ZeroMotor1, ZeroMotors, TimeOut, CutOff, Failed };
    const ControlSettings settings = defaults();
    const struct {
        const char* name;
        Stop stop; // at kNow
        Chassis chassis;
        Kind kind; // B's command, motor 1 or 3 as the kind says
        int motor;
        milliseconds sent; // relative to the stop
        bool drives;
    } cases[] = {
        {"A's omnidrive 0, B's omnidrive sent 100 ms before", Stop::ZeroVelocity, Chassis::Omni,
         Kind::Velocity, 0, milliseconds(-100), false},
        {"A's omnidrive 0, B's omnidrive sent 400 ms before", Stop::ZeroVelocity, Chassis::Omni,
         Kind::Velocity, 0, milliseconds(-400), false},
        {"A's omnidrive 0, B's omnidrive sent with it", Stop::ZeroVelocity, Chassis::Omni,
         Kind::Velocity, 0, milliseconds(0), true},
        {"A's omnidrive 0, B's omnidrive sent 10 ms after", Stop::ZeroVelocity, Chassis::Omni,
         Kind::Velocity, 0, milliseconds(10), true},
        {"A's omnidrive 0, B's motor 1 sent before", Stop::ZeroVelocity, Chassis::Omni, Kind::Motor,
         1, milliseconds(-100), false},
        {"A's omnidrive 0, B's three motors sent before", Stop::ZeroVelocity, Chassis::Omni,
         Kind::Motors, 0, milliseconds(-100), false},
        {"A's omnidrive 0 leaves the omni attachment alone", Stop::ZeroVelocity, Chassis::Omni,
         Kind::Motor, 3, milliseconds(-100), true},
        {"A's omnidrive 0 stops mecanum's motor 3", Stop::ZeroVelocity, Chassis::Mecanum,
         Kind::Motor, 3, milliseconds(-100), false},
        {"A's stop, B's omnidrive sent 100 ms before", Stop::ClientStop, Chassis::Omni,
         Kind::Velocity, 0, milliseconds(-100), false},
        {"A's stop, B's attachment sent before", Stop::ClientStop, Chassis::Omni, Kind::Motor, 3,
         milliseconds(-100), false},
        {"A's motor 1 to 0, B's omnidrive sent before", Stop::ZeroMotor1, Chassis::Omni,
         Kind::Velocity, 0, milliseconds(-100), false},
        {"A's motor 1 to 0 leaves motor 2 alone", Stop::ZeroMotor1, Chassis::Omni, Kind::Motor, 2,
         milliseconds(-100), true},
        {"A's three motors to 0, B's three motors sent before", Stop::ZeroMotors, Chassis::Omni,
         Kind::Motors, 0, milliseconds(-100), false},
        {"time-out, B's attachment sent before", Stop::TimeOut, Chassis::Omni, Kind::Motor, 3,
         milliseconds(-100), false},
        {"time-out, B's omnidrive sent after", Stop::TimeOut, Chassis::Omni, Kind::Velocity, 0,
         milliseconds(10), true},
        {"motor 3's cut-off, B's motor 3 sent 100 ms before", Stop::CutOff, Chassis::Omni,
         Kind::Motor, 3, milliseconds(-100), false},
        {"motor 3's cut-off, B's motor 3 sent after", Stop::CutOff, Chassis::Omni, Kind::Motor, 3,
         milliseconds(10), true},
        {"motor 3's cut-off leaves the wheels alone", Stop::CutOff, Chassis::Omni, Kind::Velocity,
         0, milliseconds(-100), true},
        {"a failed tick's stop, B's omnidrive sent before", Stop::Failed, Chassis::Omni,
         Kind::Velocity, 0, milliseconds(-100), false},
    };
    const DriveClock::time_point delivered = kNow + milliseconds(30);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DriveSystem& drive = driveOf(c.chassis);
        // Standstill before the stop (the time-out: a drive that ran out), so that whatever
        // moves a wheel afterwards is B's.
        DriveState state;
        const auto aSends = [&](Kind kind, int motor, CommandSource source) {
            SetpointCommand zero = commandOf(kind, motor, 0, 0, 0, kNow);
            zero.source = source;
            state = commandDrive(state, settings, c.chassis, zero, kNow + milliseconds(1)).state;
        };
        switch (c.stop) {
        case Stop::ClientStop:
            aSends(Kind::Stop, 0, CommandSource::Client);
            break;
        case Stop::ZeroVelocity:
            aSends(Kind::Velocity, 0, CommandSource::Client);
            break;
        case Stop::ZeroMotor1:
            aSends(Kind::Motor, 1, CommandSource::Client);
            break;
        case Stop::ZeroMotors:
            aSends(Kind::Motors, 0, CommandSource::Client);
            break;
        case Stop::CutOff:
            aSends(Kind::Motor, 3, CommandSource::Own);
            break;
        case Stop::TimeOut: {
            const DriveState ranOut =
                drivingSince(moving(0, 0, 0.3f, 0), settings, kNow - milliseconds(500));
            const DriveStep out = tickDrive(ranOut, settings, drive, kNow);
            ASSERT_TRUE(out.timedOut);
            state = out.state;
            break;
        }
        case Stop::Failed:
            state = stopDrive(state, kNow).state;
            break;
        }
        const float value = c.kind == Kind::Velocity ? 0.3f : 200.0f;
        const SetpointCommand b = commandOf(c.kind, c.motor, value, value, value, kNow + c.sent);
        const DriveStep step = commandDrive(state, settings, c.chassis, b, delivered);
        const DriveStep tick = tickDrive(step.state, settings, drive, delivered);
        EXPECT_EQ(movesAWheel(step.setpoints) || movesAWheel(tick.setpoints), c.drives);
        if (!c.drives) {
            EXPECT_EQ(step.state.commanded, state.commanded) << "B's holds nothing";
            EXPECT_EQ(step.state.driveMode, state.driveMode);
        }
    }

    // An older zero that comes after the stop is obeyed and leaves the stop's mark where it was.
    DriveState state = commandDrive(DriveState{}, settings, Chassis::Omni,
                                    commandOf(Kind::Velocity, 0, 0, 0, 0, kNow), kNow)
                           .state;
    state = commandDrive(state, settings, Chassis::Omni,
                         commandOf(Kind::Motor, 1, 0, 0, 0, kNow - milliseconds(200)),
                         kNow + milliseconds(10))
                .state;
    EXPECT_EQ(state.stoppedAt[1], kNow);
    EXPECT_FALSE(
        movesAWheel(commandDrive(state, settings, Chassis::Omni,
                                 commandOf(Kind::Motor, 1, 300, 0, 0, kNow - milliseconds(100)),
                                 kNow + milliseconds(20))
                        .setpoints));
}

// The age check at the moment the frame goes out: a tick held up after its decision sends zeros.
TEST(DriveStep, AFrameHeldUpPastTheLifetimeGoesOutWithZeros) {
    const ControlSettings settings = defaults();
    const DriveState driving = drivingSince(moving(0.3f, 0.2f, 0.3f, 0.2f), settings, kNow);
    EXPECT_EQ(expireDrive(driving, kNow + milliseconds(499)).setpoints.motors, 0u);
    EXPECT_FALSE(expireDrive(driving, kNow + milliseconds(499)).timedOut);
    EXPECT_EQ(expireDrive(driving, kNow + milliseconds(499)).state.driveMode, DriveMode::Velocity);
    const DriveStep late = expireDrive(driving, kNow + milliseconds(2000));
    EXPECT_TRUE(late.timedOut);
    EXPECT_EQ(late.setpoints.motors, kAllMotors);
    for (int rpm : late.setpoints.rpm)
        EXPECT_EQ(rpm, 0);
    for (DriveClock::time_point at : late.state.stoppedAt)
        EXPECT_EQ(at, kNow + milliseconds(2000));
    EXPECT_EQ(expireDrive(DriveState{}, kNow + milliseconds(2000)).setpoints.motors, 0u)
        << "nothing in force, nothing to stop";
}

} // namespace
