// The stop rule as a property of the drive step: for any interleaving of clients, motors, kinds,
// stamps (late, early, ahead of the clock), stops and ticks (on time or late, their frames held
// up), no frame gives a motor a set-point other than 0 from a command sent kSetpointLifetime or
// longer before it (so none is on the board later than that and one tick), and none from a
// command sent before a stop of that motor came in. And no wheel jumps: a velocity command's
// frame gives a motor at most one ramp step more or less than the board last had for it, also
// after its velocity command ran out or a direct set-point or a zero took its place (zeros and
// direct set-points themselves go on the board as they are). Beside the operator, another client
// may stream one channel every 100 ms, as a gripper or a stuck tool does. The commands reach the
// step in the order they came, and through the set-point hand-off, which keeps only the latest sent
// of a key and hands them over in the order they were sent.
#include "DriveControl.h"
#include "MecanumDriveSystem.h"
#include "OmniDriveSystem.h"
#include "SetpointHandoff.h"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ostream>
#include <vector>

namespace {

using Kind = SetpointCommand::Kind;
using std::chrono::milliseconds;

const DriveClock::time_point kStart = DriveClock::time_point{} + std::chrono::hours(1);

// A command as a client sends it: `lagMs` before the tick that takes it (below 0: stamped ahead
// of the clock). A cut-off is drivecore's own zero of motor 3.
struct Sent {
    Kind kind = Kind::Stop;
    int motor = 0;
    std::array<float, 3> values = {0.0f, 0.0f, 0.0f};
    int lagMs = 0;
    bool cutOff = false;
};

// One tick: the commands that came since the last one, in the order they came; how long after
// the last frame it comes; how long its frame's write is held up after its decision.
struct Turn {
    std::vector<Sent> commands;
    int afterMs = 20;
    int writeLateMs = 0;
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
    static const char* const kinds[] = {"velocity", "motor", "motors", "stop"};
    os << (s.cutOff ? "cut-off" : kinds[int(s.kind)]);
    if (s.kind == Kind::Motor)
        os << " " << s.motor;
    return os << " (" << s.values[0] << ", " << s.values[1] << ", " << s.values[2] << ") "
              << s.lagMs << " ms ago";
}

std::ostream& operator<<(std::ostream& os, const Turn& t) {
    os << "tick +" << t.afterMs << " ms, written " << t.writeLateMs << " ms late: [";
    for (const Sent& s : t.commands)
        os << s << "; ";
    return os << "]";
}

rc::Gen<Sent> sentGen() {
    using namespace rc;
    // Clients: one on this host, one far away or stalled, one whose stamps run ahead.
    const Gen<int> lag = gen::weightedOneOf<int>(
        {{4, gen::inRange(0, 30)}, {3, gen::inRange(0, 900)}, {1, gen::inRange(-3000, 0)}});
    const Gen<float> speed = gen::element(0.0f, 0.0f, 0.3f, -0.25f);
    const Gen<float> rpm = gen::element(0.0f, 0.0f, 0.5f, 200.0f, -700.0f);
    return gen::mapcat(
        gen::weightedElement<int>({{3, 0}, {3, 1}, {1, 2}, {1, 3}, {1, 4}}), [=](int choice) {
            const Kind kind = choice == 4 ? Kind::Motor : Kind(choice);
            const Gen<float> value = kind == Kind::Velocity ? speed : rpm;
            return gen::build<Sent>(
                gen::set(&Sent::kind, gen::just(kind)),
                gen::set(&Sent::motor, choice == 4 ? gen::just(3) : gen::inRange(0, kMotorCount)),
                gen::set(&Sent::values, choice == 4
                                            ? gen::just(std::array<float, 3>{0.0f, 0.0f, 0.0f})
                                            : gen::container<std::array<float, 3>>(value)),
                gen::set(&Sent::lagMs, lag), gen::set(&Sent::cutOff, gen::just(choice == 4)));
        });
}

// Another client's stream: a motor's set-point or three motors' (mostly zeros), every fifth tick.
rc::Gen<std::vector<Sent>> streamGen() {
    using namespace rc;
    return gen::weightedOneOf<std::vector<Sent>>(
        {{1, gen::just(std::vector<Sent>{})},
         {3, gen::container<std::vector<Sent>>(
                 1, gen::build<Sent>(
                        gen::set(&Sent::kind, gen::element(Kind::Motor, Kind::Motor, Kind::Motors)),
                        gen::set(&Sent::motor, gen::inRange(0, kMotorCount)),
                        gen::set(&Sent::values, gen::container<std::array<float, 3>>(
                                                    gen::element(0.0f, 0.0f, 0.0f, 200.0f))),
                        gen::set(&Sent::lagMs, gen::inRange(0, 30))))}});
}

rc::Gen<Turn> turnGen() {
    using namespace rc;
    return gen::build<Turn>(
        gen::set(
            &Turn::commands,
            gen::mapcat(gen::weightedOneOf<int>({{3, gen::inRange(0, 5)}, {2, gen::just(0)}}),
                        [](int n) { return gen::container<std::vector<Sent>>(n, sentGen()); })),
        gen::set(&Turn::afterMs,
                 gen::weightedOneOf<int>({{12, gen::just(20)}, {1, gen::inRange(1, 800)}})),
        gen::set(&Turn::writeLateMs,
                 gen::weightedOneOf<int>({{12, gen::just(0)}, {1, gen::inRange(0, 800)}})));
}

ControlSettings defaults() {
    ControlSettings s;
    readControlSettings([](const QString&, const QString& def) { return def; }, &s);
    return s;
}

DriveLayout layoutOf(Chassis type) {
    DriveLayout l;
    l.rb = 0.132f;
    l.type = type;
    return l;
}

MotorSet motorsOf(const SetpointCommand& c, Chassis chassis) {
    switch (c.kind) {
    case Kind::Velocity:
        return chassis == Chassis::Mecanum ? kAllMotors : kOmniWheels;
    case Kind::Motor:
        return 1u << c.motor;
    case Kind::Motors:
        return kOmniWheels;
    case Kind::Stop:
        return kAllMotors;
    }
    return kAllMotors;
}

bool sameState(const DriveState& a, const DriveState& b) {
    return a.driveMode == b.driveMode && a.vx == b.vx && a.vy == b.vy && a.omega == b.omega &&
           a.targetVx == b.targetVx && a.targetVy == b.targetVy && a.targetOmega == b.targetOmega &&
           a.velocitySent == b.velocitySent && a.wheels == b.wheels && a.commanded == b.commanded &&
           std::equal(a.lastCommand, a.lastCommand + kMotorCount, b.lastCommand) &&
           std::equal(a.stoppedAt, a.stoppedAt + kMotorCount, b.stoppedAt) &&
           std::equal(a.boardRpm, a.boardRpm + kMotorCount, b.boardRpm) &&
           a.restarted == b.restarted;
}

// The drive as the control thread runs it, and what the board was told, each motor's set-point
// with the (effective) sending of the command it came from.
class Drive {
public:
    Drive(Chassis chassis, bool handoff)
        : _chassis(chassis), _handoff(handoff), _settings(defaults()),
          _omni(layoutOf(Chassis::Omni)), _mecanum(layoutOf(Chassis::Mecanum)) {
        _setpoints.setSettings(_settings);
    }

    void run(const std::vector<Turn>& turns, const std::vector<Sent>& stream) {
        DriveClock::time_point now = kStart;
        int count = 0;
        for (const Turn& turn : turns) {
            now += milliseconds(turn.afterMs);
            std::vector<Sent> commands = turn.commands;
            if (++count % 5 == 0)
                commands.insert(commands.begin(), stream.begin(), stream.end());
            take(commands, now);
            apply(tickDrive(_state, _settings, drive(), now), now, true);
            const DriveClock::time_point write = now + milliseconds(turn.writeLateMs);
            apply(expireDrive(_state, write), write, false);
            checkFrame(write);
            now = write;
        }
    }

private:
    const DriveSystem& drive() const {
        return _chassis == Chassis::Mecanum ? static_cast<const DriveSystem&>(_mecanum)
                                            : static_cast<const DriveSystem&>(_omni);
    }

    void take(const std::vector<Sent>& sent, DriveClock::time_point now) {
        std::vector<SetpointCommand> came;
        for (const Sent& s : sent) {
            SetpointCommand c;
            c.kind = s.kind;
            c.motor = s.motor;
            std::copy(s.values.begin(), s.values.end(), c.values);
            c.sent = now - milliseconds(s.lagMs);
            c.source = s.cutOff ? CommandSource::Own : CommandSource::Client;
            came.push_back(c);
            // A stop or a zero set-point outranks every motion sent before it. (A velocity of 0
            // in force ramps the wheels down: its ramp is its own motion. One that ran out stops
            // at once.)
            const DriveClock::time_point at = std::min(c.sent, now);
            if (isZeroCommand(c, _settings) &&
                (c.kind != Kind::Velocity || now - at >= kSetpointLifetime))
                mark(_cameStop, motorsOf(c, _chassis), at);
        }
        if (!_handoff) {
            for (const SetpointCommand& c : came)
                command(c, now);
            return;
        }
        for (const SetpointCommand& c : came)
            _setpoints.push(c);
        SetpointHandoff::Batch batch;
        RC_ASSERT(_setpoints.tryTake(&batch));
        for (const SetpointCommand& c : batch)
            command(c, now);
    }

    void command(const SetpointCommand& c, DriveClock::time_point now) {
        const DriveClock::time_point sent = std::min(c.sent, now);
        const MotorSet motors = motorsOf(c, _chassis);
        const bool zero = isZeroCommand(c, _settings);
        const DriveState before = _state;
        const DriveStep step = commandDrive(_state, _settings, _chassis, c, now);
        if (!zero) {
            DriveClock::time_point lastStop{};
            for (int i = 0; i < kMotorCount; ++i)
                if (motors & (1u << i))
                    lastStop = std::max(lastStop, _appliedStop[i]);
            // Motion that ran out or that a stop overtook changes nothing.
            if (now - sent >= kSetpointLifetime || sent < lastStop) {
                RC_ASSERT(step.setpoints.motors == 0u);
                RC_ASSERT(sameState(step.state, before));
            }
        }
        // The velocity the tick follows from now on is this command's.
        if (c.kind == Kind::Velocity && step.state.driveMode == DriveMode::Velocity &&
            !sameState(step.state, before))
            _velocitySent = sent;
        apply(step, sent, false);
        if (zero) {
            mark(_appliedStop, motors, sent);
            // A stop, or a motor's zero, is on the board at once.
            if (c.kind != Kind::Velocity)
                for (int i = 0; i < kMotorCount; ++i)
                    if (motors & (1u << i))
                        RC_ASSERT(_board[i] == 0);
        }
    }

    // What a step tells the board: a tick's set-points come from the velocity command it follows.
    void apply(const DriveStep& step, DriveClock::time_point sent, bool tick) {
        for (int i = 0; i < kMotorCount; ++i) {
            if (!step.setpoints.sets(i))
                continue;
            const int rpm = step.setpoints.rpm[i];
            const int reach = rampStepRpm(_settings, drive(), i);
            if (tick && rpm != 0 && std::abs(rpm - _board[i]) > reach)
                RC_LOG() << "motor " << i << ": " << _board[i] << " rpm, then " << rpm
                         << " rpm; one ramp step is " << reach << " rpm" << std::endl;
            RC_ASSERT(!tick || rpm == 0 || std::abs(rpm - _board[i]) <= reach);
            _board[i] = rpm;
            _setAt[i] = tick ? _velocitySent : sent;
        }
        _state = step.state;
    }

    void checkFrame(DriveClock::time_point write) {
        for (int i = 0; i < kMotorCount; ++i) {
            if (_board[i] == 0)
                continue;
            const bool fresh = write - _setAt[i] < kSetpointLifetime;
            const bool afterTheStop = _setAt[i] >= _cameStop[i];
            if (!fresh || !afterTheStop)
                RC_LOG() << "motor " << i << ": " << _board[i] << " rpm, sent "
                         << (write - _setAt[i]) / milliseconds(1) << " ms before the frame, "
                         << (_cameStop[i] - _setAt[i]) / milliseconds(1)
                         << " ms before its last stop";
            RC_ASSERT(fresh);
            RC_ASSERT(afterTheStop);
        }
    }

    static void mark(DriveClock::time_point* stops, MotorSet motors, DriveClock::time_point at) {
        for (int i = 0; i < kMotorCount; ++i)
            if (motors & (1u << i))
                stops[i] = std::max(stops[i], at);
    }

    const Chassis _chassis;
    const bool _handoff;
    const ControlSettings _settings;
    const OmniDriveSystem _omni;
    const MecanumDriveSystem _mecanum;
    SetpointHandoff _setpoints;
    DriveState _state;
    int _board[kMotorCount] = {0, 0, 0, 0};
    DriveClock::time_point _setAt[kMotorCount] = {};
    DriveClock::time_point _velocitySent{};
    // By motor: the last zero that came, and the last one the step was given.
    DriveClock::time_point _cameStop[kMotorCount] = {};
    DriveClock::time_point _appliedStop[kMotorCount] = {};
};

RC_GTEST_PROP(DriveStepProperty, NoMotorOutlivesTheCommandThatSetItNorAStopOfItNorJumps, ()) {
    const bool mecanum = *rc::gen::arbitrary<bool>();
    const bool handoff = *rc::gen::arbitrary<bool>();
    RC_LOG() << (mecanum ? "mecanum" : "omni")
             << (handoff ? ", through the set-point hand-off" : ", in the order they came");
    // Up to 400 ticks: 8 s of driving, long enough for many lifetimes.
    const std::vector<Turn> turns =
        *rc::gen::scale(4.0, rc::gen::container<std::vector<Turn>>(turnGen()));
    const std::vector<Sent> stream = *streamGen();
    for (const Sent& s : stream)
        RC_LOG() << "another client streams " << s << std::endl;
    Drive(mecanum ? Chassis::Mecanum : Chassis::Omni, handoff).run(turns, stream);
}

} // namespace
