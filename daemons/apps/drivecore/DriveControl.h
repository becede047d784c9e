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

// How long a set-point command holds, counted from when it was sent (not from when drivecore read
// it: a command that waited in a stalled process or socket is as old as it is). No tick sends a
// set-point of a command this old or older; the first tick after it ran out stops the wheels.
// The age guards against stale motion only: a zero is never stale, whoever sent it and whenever.
constexpr std::chrono::milliseconds kSetpointLifetime{500};

enum class DriveMode {
    Idle,
    Direct,   // direct motor set-points: the tick leaves the wheels alone
    Velocity, // velocity command: the tick ramps and projects
};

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
    // A set-point command (velocity or direct) is in force, and when it was sent.
    bool commanded = false;
    DriveClock::time_point lastCommand{};
    // When a tick last stopped the wheels because the command in force ran out. A command sent
    // before then that comes later (it waited behind the stall that made the tick stop) would
    // start them again for the rest of its lifetime: it moves nothing.
    DriveClock::time_point timedOutAt{};
};

// Set-points for the board, in rpm: motors first .. first+count-1 get rpm[i]. With pidMotor3 the
// PI controller of motor 3 is switched on before its set-point is queued (mecanum chassis).
struct WheelSetpoints {
    int first = 0;
    int count = 0;
    int rpm[kMotorCount] = {0, 0, 0, 0};
    bool pidMotor3 = false;
};

struct DriveStep {
    DriveState state;
    WheelSetpoints setpoints;
    bool timedOut = false; // the command in force ran out in this step
};

// A set-point command as the control thread takes it: what it asks for and when it was sent (on
// the drive clock; never the epoch, the caller puts the time it read the command in its place).
// `own`: drivecore's own command (the over-current cut-off of motor 3), not a client's: it carries
// drivecore's time and, being a zero, never keeps the client's command in force alive; a command
// marked own that moves a wheel ages as a client's does.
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
    bool own = false;
};

// Whether a command asks for nothing but standstill: a stop, a velocity of 0 on every axis, or
// set-points that reach the board as 0 rpm.
bool isZeroCommand(const SetpointCommand& command, const ControlSettings& settings);

// Applies one set-point command at `now`; every command goes through here. Velocity: velocity
// mode toward the scaled and limited target, set by the next tick. Motor and Motors: direct mode
// (motor 3 switches the mode on the mecanum chassis only: on the omni chassis it is the
// attachment's channel beside the wheels), each value limited to its motor's maximum and
// truncated, queued at once. Stop: what stopDrive() gives.
// Age: a send time after `now` counts as `now`. A command that moves a wheel holds for
// kSetpointLifetime from its sending; one sent that long ago or longer, or sent before the last
// time-out stop, is not obeyed at all (state unchanged, nothing queued). A zero command is obeyed
// whatever its stamp: a fresh one is the command in force from its sending (a client ramps down
// with it); a stale or own one keeps the age of the command in force, and a stale velocity of 0
// stops at once, as the time-out would.
DriveStep commandDrive(const DriveState& state, const ControlSettings& settings, Chassis chassis,
                       const SetpointCommand& command, DriveClock::time_point now);

// A velocity command (m/s, m/s, rad/s; finite): velocity mode with the command scaled by the
// speed factor and limited to the maxima as the new target. The ramp goes on from where it is.
DriveState commandVelocity(const DriveState& state, const ControlSettings& settings, float vx,
                           float vy, float omega);

// A set-point command was sent at `sent`: it holds for kSetpointLifetime from then.
DriveState noteSetpointCommand(const DriveState& state, DriveClock::time_point sent);

// One control tick at `now`. A set-point command that has held for kSetpointLifetime or longer
// gives what stopDrive() gives, in any mode, with timedOut: the wheels stop in this tick's frame
// however late the tick comes (a late wake-up, a stopped process). In velocity mode: each
// axis one ramp step toward its target, the velocity projected to wheel rpm, each wheel limited to
// its maximum and truncated toward zero; motors 0 to 2, and motor 3 too on the mecanum chassis (on
// the omni chassis it has its own channel). In any other mode nothing changes and no set-point is
// asked for.
DriveStep tickDrive(const DriveState& state, const ControlSettings& settings,
                    const DriveSystem& drive, DriveClock::time_point now);

// The age check of tickDrive alone: when the command in force has held for kSetpointLifetime or
// longer at `now`, what stopDrive() gives, with timedOut and the time-out marked; otherwise the
// state as it is and no set-point. For the moment a frame goes out: a tick held up between its
// decision and its write (a stopped process, a preempted thread) sends zeros, not what it decided.
DriveStep expireDrive(const DriveState& state, DriveClock::time_point now);

// The watchdog ran out (or the drive must stop at once): standstill, idle, no target, and 0 for
// all four motors. A later command ramps up from standstill.
DriveStep stopDrive();
