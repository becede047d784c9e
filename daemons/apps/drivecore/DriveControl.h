#pragma once

#include "ControlSettings.h"
#include "DriveSystem.h"

#include <chrono>

// The drive of the control loop as plain values: the state it carries from one 20 ms tick to the
// next, and the things that change it: a set-point command (velocity, one motor, three motors, a
// stop), a tick and the set-point watchdog. None of these touches the board, a timer or the bus;
// the control thread queues the set-points they return and keeps the state.

// The clock of set-point commands and ticks: monotonic, so that a change of the wall clock neither
// stops the wheels nor keeps them turning.
using DriveClock = std::chrono::steady_clock;

// How long a set-point holds, counted from when the command that set it was sent (not from when
// drivecore read it: a command that waited in a stalled process or socket is as old as it is).
// Motor by motor: a command renews only the motors it sets, so that a client streaming one motor
// (the omni chassis' attachment) never keeps another client's wheels turning. No tick sends a
// set-point of a command this old or older; the first tick after it ran out stops that motor.
// The age guards against stale motion only: a zero is never stale, whoever sent it and whenever.
constexpr std::chrono::milliseconds kSetpointLifetime{500};

enum class DriveMode {
    Idle,
    Direct,   // direct motor set-points: the tick leaves the wheels alone
    Velocity, // velocity command: the tick ramps and projects
};

// A set of motors: bit i for motor i.
using MotorSet = unsigned;
constexpr MotorSet kAllMotors = (1u << kMotorCount) - 1;
constexpr MotorSet kOmniWheels = (1u << kOmniWheelCount) - 1;

// The wheels a velocity command drives: 0 to 2, and 3 on the mecanum chassis (on the omni chassis
// motor 3 is the attachment's channel).
MotorSet wheelsOf(Chassis chassis);

struct DriveState {
    DriveMode driveMode = DriveMode::Idle;
    // Ramped velocity actually commanded: m/s, m/s, rad/s.
    float vx = 0.0f;
    float vy = 0.0f;
    float omega = 0.0f;
    // Target of the last velocity command, scaled and limited.
    float targetVx = 0.0f;
    float targetVy = 0.0f;
    float targetOmega = 0.0f;
    // In velocity mode: when the velocity command the tick follows was sent, and the wheels it
    // drives (0 to 2, and 3 on the mecanum chassis). Each tick sets them from it, so they hold
    // as long as it does.
    DriveClock::time_point velocitySent{};
    MotorSet wheels = 0;
    // By motor: the set-point on the board is a client's (commanded), set by a command sent at
    // lastCommand (for a wheel set by the tick: the velocity command of that tick). Each motor's
    // holds kSetpointLifetime from then, whatever other motors are told.
    MotorSet commanded = 0;
    DriveClock::time_point lastCommand[kMotorCount] = {};
    // By motor: the last stop obeyed for it, at the sending of a client's zero or stop, at the
    // time-out's tick, at drivecore's own zero. A moving command sent before then that comes
    // later (it waited behind a stall or in a slower client's queue) would start the motor again
    // for the rest of its lifetime: it moves nothing (admitSetpoint).
    DriveClock::time_point stoppedAt[kMotorCount] = {};
    // By motor: what the board was last sent (rpm), and whether anything but a velocity tick sent
    // it (a direct set-point, a zero, a run-out's or a stop's 0): that motor's ramp starts again
    // from it, not from the velocity the ramp had reached (tickDrive).
    int boardRpm[kMotorCount] = {};
    MotorSet restarted = 0;
};

// Set-points for the board, in rpm: each motor of `motors` gets rpm[i]. With pidMotor3 the PI
// controller of motor 3 is switched on before its set-point is queued (mecanum chassis).
struct WheelSetpoints {
    MotorSet motors = 0;
    int rpm[kMotorCount] = {};
    bool pidMotor3 = false;
    bool sets(int motor) const { return (motors >> motor) & 1u; }
};

struct DriveStep {
    DriveState state;
    WheelSetpoints setpoints;
    bool timedOut = false; // a motor's set-point ran out in this step
};

// Who made a set-point command.
enum class CommandSource {
    Client, // a client over the bus, stamped with its sending
    Own,    // drivecore itself (the over-current cut-off of motor 3), stamped when it made it
};

// A set-point command as the control thread takes it: what it asks for, when it was sent (on the
// drive clock; never the epoch, the caller puts the time it read the command in its place) and
// who made it.
struct SetpointCommand {
    enum class Kind {
        Velocity, // values: vx, vy, omega (m/s, m/s, rad/s; finite)
        Motor,    // motor 0 to 3 to values[0] rpm (finite)
        Motors,   // motors 0 to 2 to values[0..2] rpm (finite)
        Stop,     // stand still at once (a command that cannot be followed)
    };
    Kind kind = Kind::Stop;
    int motor = 0;
    float values[3] = {0.0f, 0.0f, 0.0f};
    DriveClock::time_point sent{};
    CommandSource source = CommandSource::Client;
};

// What the age rule makes of a set-point command.
enum class Admission {
    InForce, // obeyed, and the motors it sets hold its set-points kSetpointLifetime from its
             // sending
    Zero,    // obeyed as a zero that holds nothing: its motors stand until told otherwise
    Refused, // moves nothing
};

// The age rule, every decision on a set-point's age in one place. It guards against stale motion:
// a command that waited (in a stalled process, a socket, a client's queue) until it ran out, or
// until a stop overtook it, whoever sent either. A zero is never stale: a stop must never wait.
// `sent`: the command's stamp (one after `now` counts as `now`); `lastStop`: the last stop obeyed
// for a motor it sets (DriveState::stoppedAt). A command that moves a wheel is in force when sent
// less than kSetpointLifetime before `now` and not before lastStop, else refused. A zero is
// obeyed: a client's on the same terms is in force (a client ramps down with it); a stale or
// overtaken one, and drivecore's own, hold nothing, so that drivecore's zero never keeps a
// client's command alive. For a motor's set-point at a write, the same rule with lastStop at the
// epoch: refused means it ran out.
Admission admitSetpoint(CommandSource source, bool zero, DriveClock::time_point sent,
                        DriveClock::time_point lastStop, DriveClock::time_point now);

// Whether a command asks for nothing but standstill: a stop, a velocity of 0 on every axis, or
// set-points that reach the board as 0 rpm.
bool isZeroCommand(const SetpointCommand& command, const ControlSettings& settings);

// Applies one set-point command at `now`; every command goes through here. Velocity: velocity
// mode toward the scaled and limited target, set by the next tick. Motor and Motors: direct mode
// (motor 3 switches the mode on the mecanum chassis only: on the omni chassis it is the
// attachment's channel beside the wheels), each value limited to its motor's maximum and
// truncated, queued at once. Stop: what stopDrive(state, sent) gives.
// The motors it sets: velocity: 0 to 2, and 3 on the mecanum chassis; a stop: all four. Age:
// admitSetpoint over their last stop. A refused command changes nothing and queues nothing; a
// velocity of 0 that is not in force stops at once, as the time-out would. A command in force
// renews the motors it sets, and only those; an obeyed zero marks a stop of them at its sending.
DriveStep commandDrive(const DriveState& state, const ControlSettings& settings, Chassis chassis,
                       const SetpointCommand& command, DriveClock::time_point now);

// What the drive knows once the board was sent `setpoints`: each motor's rpm as the board has it.
// Unless `ramped` (a velocity tick's own set-points), each motor set restarts its ramp from there.
// Every step below passes its set-points through here.
DriveState boardSent(const DriveState& state, const WheelSetpoints& setpoints, bool ramped);

// One ramp step of a motor in rpm: the most one tick's ramp of every axis (its larger step, up or
// down) changes that motor's set-point, and the rpm a truncation adds.
int rampStepRpm(const ControlSettings& settings, const DriveSystem& drive, int motor);

// A velocity command (m/s, m/s, rad/s; finite): velocity mode with the command scaled by the
// speed factor and limited to the maxima as the new target. The ramp goes on from where it is.
DriveState commandVelocity(const DriveState& state, const ControlSettings& settings, float vx,
                           float vy, float omega);

// One control tick at `now`: first what expireDrive(state, now) gives. Then, in velocity mode: when
// a wheel's ramp restarted (DriveState::restarted), the ramp goes on from the velocity the wheels'
// rpm on the board make; each axis one ramp step toward its target, the velocity projected to
// wheel rpm, each wheel at most rampStepRpm() from what the board has, limited to its maximum and
// truncated toward zero; the velocity command's wheels (wheelsOf()), each held from its sending.
// So no wheel jumps after a direct set-point, a zero or a run-out took the place of the velocity
// command on it. In any other mode nothing changes and no set-point but the run-out's zeros is
// asked for.
DriveStep tickDrive(const DriveState& state, const ControlSettings& settings,
                    const DriveSystem& drive, DriveClock::time_point now);

// The age check, motor by motor: each motor whose set-point has held for kSetpointLifetime or
// longer at `now` gets 0, with timedOut, however late the check comes (a late wake-up, a stopped
// process); a velocity command that ran out takes its wheels and the ramp with it (idle, the next
// command ramps up from standstill), and each of these motors is marked stopped at `now`. When no
// motor holds a live set-point after it, what stopDrive(state, now) gives, with timedOut: 0 for all
// four motors, idle. Otherwise the state as it is and no set-point. Also for the moment a frame
// goes out: a tick held up between its decision and its write (a stopped process, a preempted
// thread) sends zeros, not what it decided.
DriveStep expireDrive(const DriveState& state, DriveClock::time_point now);

// The drive must stop at once: standstill, idle, no target, and 0 for all four motors. A later
// command ramps up from standstill.
DriveStep stopDrive();
// The same as a stop obeyed at `at`: the stops marked in `state` are kept and every motor's is
// moved on to `at`, so that a moving command sent before it moves nothing.
DriveStep stopDrive(const DriveState& state, DriveClock::time_point at);
