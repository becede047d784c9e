#pragma once

#include "ControlSettings.h"
#include "DriveSystem.h"

#include <chrono>

// The velocity drive of the control loop as plain values: the state it carries from one 20 ms
// tick to the next, and the three things that change it: a velocity command, a tick and the
// set-point watchdog. None of these touches the board, a timer or the bus; the controller
// queues the set-points they return and keeps the state.

// The clock of set-point commands and ticks: monotonic, so that a change of the wall clock neither
// stops the wheels nor keeps them turning.
using DriveClock = std::chrono::steady_clock;

// How long a set-point command holds. The watchdog stops the wheels when it runs out, and no tick
// sends a set-point of a command this old or older, whichever of the two runs first.
constexpr std::chrono::milliseconds kSetpointLifetime{500};

// Drive modes.
constexpr int kDriveIdle = 0;
constexpr int kDriveDirect = 1;   // direct motor set-points: the tick leaves the wheels alone
constexpr int kDriveVelocity = 2; // velocity command: the tick ramps and projects

struct DriveState {
    int driveMode = kDriveIdle;
    // Ramped velocity actually commanded: m/s, m/s, rad/s.
    float vx = 0.0f;
    float vy = 0.0f;
    float omega = 0.0f;
    // Target of the last velocity command, scaled and limited.
    float targetVx = 0.0f;
    float targetVy = 0.0f;
    float targetOmega = 0.0f;
    // A set-point command (velocity or direct) is in force, and when it came.
    bool commanded = false;
    DriveClock::time_point lastCommand{};
};

// Set-points for the board, in rpm: motors 0 .. count-1 get rpm[i]. With pidMotor3 the PI
// controller of motor 3 is switched on before its set-point is queued (mecanum chassis).
struct WheelSetpoints {
    int count = 0;
    int rpm[4] = {0, 0, 0, 0};
    bool pidMotor3 = false;
};

struct DriveStep {
    DriveState state;
    WheelSetpoints setpoints;
};

// A velocity command (m/s, m/s, rad/s; finite): velocity mode with the command scaled by the
// speed factor and limited to the maxima as the new target. The ramp goes on from where it is.
DriveState commandVelocity(const DriveState& state, const ControlSettings& settings, float vx,
                           float vy, float omega);

// A set-point command came at `now`: it holds for kSetpointLifetime from then.
DriveState noteSetpointCommand(const DriveState& state, DriveClock::time_point now);

// One control tick at `now`. A set-point command that has held for kSetpointLifetime or longer
// gives what stopDrive() gives, in any mode: the wheels stop in this tick's frame even when the
// watchdog's timer is served after it (a late wake-up, a stopped process). In velocity mode: each
// axis one ramp step toward its target, the velocity projected to wheel rpm, each wheel limited to
// its maximum and truncated toward zero; motors 0 to 2, and motor 3 too on the mecanum chassis (on
// the omni chassis it has its own channel). In any other mode nothing changes and no set-point is
// asked for.
DriveStep tickDrive(const DriveState& state, const ControlSettings& settings,
                    const DriveSystem& drive, DriveClock::time_point now);

// The watchdog ran out (or the drive must stop at once): standstill, idle, no target, and 0 for
// all four motors. A later command ramps up from standstill.
DriveStep stopDrive();
