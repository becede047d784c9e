/*
 * Turns set-point commands, ticks and the watchdog into transitions of DriveState, each returning
 * a DriveStep with the new state and the set-points to queue. commandDrive admits a command by its
 * age against the last stop of the motors it sets; tickDrive first expires run-out set-points
 * through expireDrive, then in velocity mode ramps the velocity and projects it to wheel rpm
 * bounded per tick. Every path records what the board was sent through boardSent, whose restarted
 * bits make the next tick re-derive the velocity from the board's rpm.
 */
#include "DriveControl.h"

#include <algorithm>
#include <cmath>

// Only the targets change; vx, vy and omega keep the ramp's value, so the tick ramps on from
// there. Example: speedFactor 0.5 and vx 1.0 give 0.5 before inrange with vxMax.
DriveState commandVelocity(const DriveState& state, const ControlSettings& settings, float vx,
                           float vy, float omega) {
    DriveState next = state;
    next.driveMode = DriveMode::Velocity;
    next.targetVx = inrange(vx * settings.speedFactor, settings.vxMax);
    next.targetVy = inrange(vy * settings.speedFactor, settings.vyMax);
    next.targetOmega = inrange(omega * settings.speedFactor, settings.omegaMax);
    return next;
}

// Velocity values are compared raw, so any nonzero axis moves; motor values are compared after the
// inrange and int truncation commandDrive applies, so a value that reaches the board as 0 counts
// as zero.
bool isZeroCommand(const SetpointCommand& command, const ControlSettings& settings) {
    const float* v = command.values;
    switch (command.kind) {
    case SetpointCommand::Kind::Stop:
        return true;
    case SetpointCommand::Kind::Velocity:
        return v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f;
    case SetpointCommand::Kind::Motor:
        // An index out of range sets nothing, so it counts as zero.
        return command.motor < 0 || command.motor >= kMotorCount ||
               int(inrange(v[0], settings.maxRpm[command.motor])) == 0;
    case SetpointCommand::Kind::Motors:
        for (int i = 0; i < kOmniWheelCount; ++i)
            if (int(inrange(v[i], settings.maxRpm[i])) != 0)
                return false;
        return true;
    }
    return true;
}

MotorSet wheelsOf(Chassis chassis) {
    return chassis == Chassis::Mecanum ? kAllMotors : kOmniWheels;
}

// Only motors in setpoints.motors change; a ramped send clears their restarted bit, any other sets
// it.
DriveState boardSent(const DriveState& state, const WheelSetpoints& setpoints, bool ramped) {
    DriveState next = state;
    for (int i = 0; i < kMotorCount; ++i) {
        if (!setpoints.sets(i))
            continue;
        next.boardRpm[i] = setpoints.rpm[i];
        if (ramped)
            next.restarted &= ~(1u << i);
        else
            next.restarted |= 1u << i;
    }
    return next;
}

// Each axis at its larger per-tick step is projected alone and the motor's absolute shares summed,
// rounded up, plus one for truncation. Example: shares of 2.3, 0 and 1.1 rpm sum to 3.4, ceil 4,
// giving 5.
int rampStepRpm(const ControlSettings& settings, const DriveSystem& drive, int motor) {
    const float linear = std::max(settings.velocityAccel, settings.velocityDeaccel);
    const float turn = std::max(settings.rotAccel, settings.rotDeaccel);
    const float axes[3][3] = {{linear, 0.0f, 0.0f}, {0.0f, linear, 0.0f}, {0.0f, 0.0f, turn}};
    double sum = 0.0;
    for (const float* axis : axes) {
        float m[kMotorCount] = {};
        drive.projectVelocity(&m[0], &m[1], &m[2], &m[3], axis[0], axis[1], axis[2]);
        sum += std::fabs(double(m[motor]));
    }
    return int(std::ceil(sum)) + 1;
}

namespace {

// The motors a command sets.
MotorSet motorsOf(const SetpointCommand& command, Chassis chassis) {
    using Kind = SetpointCommand::Kind;
    switch (command.kind) {
    case Kind::Velocity:
        return wheelsOf(chassis);
    case Kind::Motor:
        return command.motor >= 0 && command.motor < kMotorCount ? 1u << command.motor : 0u;
    case Kind::Motors:
        return kOmniWheels;
    case Kind::Stop:
        return kAllMotors;
    }
    return kAllMotors;
}

// The latest stop over the set; the epoch when none is marked or the set is empty.
DriveClock::time_point lastStopOf(const DriveState& state, MotorSet motors) {
    DriveClock::time_point last{};
    for (int i = 0; i < kMotorCount; ++i)
        if (motors & (1u << i))
            last = std::max(last, state.stoppedAt[i]);
    return last;
}

// std::max keeps a later stop already marked, so a stop never moves back.
void markStop(DriveState* state, MotorSet motors, DriveClock::time_point at) {
    for (int i = 0; i < kMotorCount; ++i)
        if (motors & (1u << i))
            state->stoppedAt[i] = std::max(state->stoppedAt[i], at);
}

// The motors that hold a client's set-point, and when the command that set each was sent: in
// velocity mode the wheels follow the velocity command, which the tick sets them from.
MotorSet heldMotors(const DriveState& state, DriveClock::time_point sent[kMotorCount]) {
    MotorSet held = state.commanded;
    for (int i = 0; i < kMotorCount; ++i)
        sent[i] = state.lastCommand[i];
    // In velocity mode each wheel is held from the velocity command's sending, overriding its
    // lastCommand.
    if (state.driveMode == DriveMode::Velocity) {
        held |= state.wheels;
        for (int i = 0; i < kMotorCount; ++i)
            if (state.wheels & (1u << i))
                sent[i] = state.velocitySent;
    }
    return held;
}
} // namespace

Admission admitSetpoint(CommandSource source, bool zero, DriveClock::time_point sent,
                        DriveClock::time_point lastStop, DriveClock::time_point now) {
    // A stamp after now counts as now, so a clock running ahead cannot lengthen a lifetime. With
    // 500 ms: sent 499 ms ago is fresh, 500 ms ago is not; a stamp equal to lastStop is fresh.
    sent = std::min(sent, now);
    const bool fresh = now - sent < kSetpointLifetime && sent >= lastStop;
    if (!zero)
        return fresh ? Admission::InForce : Admission::Refused;
    // A zero is never refused: fresh from a client it holds its motors, otherwise it is obeyed
    // holding nothing.
    return fresh && source == CommandSource::Client ? Admission::InForce : Admission::Zero;
}

DriveStep commandDrive(const DriveState& state, const ControlSettings& settings, Chassis chassis,
                       const SetpointCommand& command, DriveClock::time_point now) {
    using Kind = SetpointCommand::Kind;
    const DriveClock::time_point sent = std::min(command.sent, now);
    const MotorSet motors = motorsOf(command, chassis);
    const bool zero = isZeroCommand(command, settings);
    const Admission admission =
        admitSetpoint(command.source, zero, sent, lastStopOf(state, motors), now);
    DriveStep step{state, {}};
    if (admission == Admission::Refused)
        return step;
    // A velocity zero not in force (stale, overtaken or drivecore's own) stops all four motors at
    // once; a fresh client's zero stays in velocity mode and ramps down.
    if (command.kind == Kind::Stop ||
        (command.kind == Kind::Velocity && admission == Admission::Zero))
        return stopDrive(state, sent);
    const float* v = command.values;
    WheelSetpoints& out = step.setpoints;
    DriveState& next = step.state;
    switch (command.kind) {
    case Kind::Velocity:
        next = commandVelocity(state, settings, v[0], v[1], v[2]);
        // No set-points here: the next tick derives them from the new target.
        next.velocitySent = sent;
        next.wheels = motors;
        break;
    case Kind::Motor:
        if (command.motor < 0 || command.motor >= kMotorCount)
            return step;
        // On the omni chassis motor 3 leaves the mode alone, so a velocity command's wheels keep
        // ramping beside it.
        if (command.motor < kOmniWheelCount || chassis == Chassis::Mecanum)
            next.driveMode = DriveMode::Direct;
        out.rpm[command.motor] = int(inrange(v[0], settings.maxRpm[command.motor]));
        break;
    case Kind::Motors:
        next.driveMode = DriveMode::Direct;
        for (int i = 0; i < kOmniWheelCount; ++i)
            out.rpm[i] = int(inrange(v[i], settings.maxRpm[i]));
        break;
    case Kind::Stop:
        break;
    }
    if (command.kind != Kind::Velocity) {
        // Set on the board now: held from the sending when in force, else holding nothing.
        out.motors = motors;
        // Cleared first so that a Zero admission leaves these motors held by nothing, and
        // expireDrive never times them out.
        next.commanded &= ~motors;
        if (admission == Admission::InForce) {
            next.commanded |= motors;
            for (int i = 0; i < kMotorCount; ++i)
                if (motors & (1u << i))
                    next.lastCommand[i] = sent;
        }
    }
    // The stop is marked at the command's sending, so moving commands sent before it are refused.
    if (zero)
        markStop(&next, motors, sent);
    // For a velocity command out.motors is empty and nothing changes; direct set-points mark their
    // motors restarted.
    next = boardSent(next, out, false);
    return step;
}

DriveStep tickDrive(const DriveState& state, const ControlSettings& settings,
                    const DriveSystem& drive, DriveClock::time_point now) {
    // Expiry runs first, so a velocity command that ran out has already made the state idle and no
    // ramp follows.
    DriveStep step = expireDrive(state, now);
    DriveState& s = step.state;
    if (s.driveMode != DriveMode::Velocity)
        return step;
    // The velocity is re-derived from the board's four rpm, replacing the ramp's, before this
    // tick's step.
    if (s.restarted & s.wheels) {
        // Something else set a wheel since the last tick: the ramp goes on from the velocity the
        // wheels make as the board has them, not from the one it had reached.
        const int* b = s.boardRpm;
        drive.unprojectVelocity(&s.vx, &s.vy, &s.omega, float(b[0]), float(b[1]), float(b[2]),
                                float(b[3]));
    }
    s.vx = rampToward(s.vx, s.targetVx, settings.velocityAccel, settings.velocityDeaccel);
    s.vy = rampToward(s.vy, s.targetVy, settings.velocityAccel, settings.velocityDeaccel);
    s.omega = rampToward(s.omega, s.targetOmega, settings.rotAccel, settings.rotDeaccel);

    float m[kMotorCount] = {};
    drive.projectVelocity(&m[0], &m[1], &m[2], &m[3], s.vx, s.vy, s.omega);
    WheelSetpoints ramped;
    ramped.motors = s.wheels;
    // Set only when motor 3 is one of the wheels, the mecanum chassis.
    ramped.pidMotor3 = (s.wheels >> kLastMotor) & 1u;
    for (int i = 0; i < kMotorCount; ++i) {
        if (!ramped.sets(i))
            continue;
        // Where the board's wheels do not make one velocity (one wheel was set alone), each
        // still moves one ramp step at most.
        const int reach = rampStepRpm(settings, drive, i);
        // Example: boardRpm 100, reach 5 and a projection of 180 give 105. The bounds come from
        // boardRpm, which can lie beyond a lowered maximum, so the result is limited again.
        const int rpm = std::clamp(int(inrange(m[i], settings.maxRpm[i])), s.boardRpm[i] - reach,
                                   s.boardRpm[i] + reach);
        ramped.rpm[i] = int(inrange(float(rpm), settings.maxRpm[i]));
        // Held from the velocity command's sending, not from this tick, so ticking never renews a
        // set-point.
        s.lastCommand[i] = s.velocitySent;
    }
    s.commanded |= s.wheels;
    s = boardSent(s, ramped, true);
    WheelSetpoints& out = step.setpoints;
    // Merged with the zeros expireDrive gave for run-out motors outside the wheels.
    out.motors |= ramped.motors;
    out.pidMotor3 = ramped.pidMotor3;
    for (int i = 0; i < kMotorCount; ++i)
        if (ramped.sets(i))
            out.rpm[i] = ramped.rpm[i];
    return step;
}

DriveStep expireDrive(const DriveState& state, DriveClock::time_point now) {
    // Each set-point in force was admitted after every stop before it; only its lifetime is left.
    DriveClock::time_point sent[kMotorCount];
    const MotorSet held = heldMotors(state, sent);
    MotorSet ranOut = 0;
    // A moving client command with the epoch as last stop: refused exactly when now − sent ≥
    // kSetpointLifetime.
    for (int i = 0; i < kMotorCount; ++i)
        if ((held & (1u << i)) &&
            admitSetpoint(CommandSource::Client, false, sent[i], {}, now) == Admission::Refused)
            ranOut |= 1u << i;
    if (ranOut == 0)
        return DriveStep{state, {}};
    // Every held motor ran out, so all four go to 0, including any not held.
    if (ranOut == held) {
        // Nothing holds any more: every motor to 0, idle.
        DriveStep stop = stopDrive(state, now);
        stop.timedOut = true;
        return stop;
    }
    DriveStep step{state, {}};
    DriveState& s = step.state;
    // All wheels share velocitySent, so they run out together; ramp and targets reset so the next
    // command starts from standstill.
    if (s.driveMode == DriveMode::Velocity && (ranOut & s.wheels)) {
        // The velocity command ran out: its wheels stop, the next one ramps up from standstill.
        ranOut |= s.wheels;
        s.driveMode = DriveMode::Idle;
        s.vx = s.vy = s.omega = 0.0f;
        s.targetVx = s.targetVy = s.targetOmega = 0.0f;
        s.wheels = 0;
    }
    s.commanded &= ~ranOut;
    markStop(&s, ranOut, now);
    // rpm keeps its default 0, so each run-out motor gets a zero, which boardSent marks restarted.
    step.setpoints.motors = ranOut;
    step.timedOut = true;
    s = boardSent(s, step.setpoints, false);
    return step;
}

DriveStep stopDrive() {
    // A default DriveState: idle, zero velocity and targets, no stops; boardSent records all four
    // at 0 rpm and restarted.
    DriveStep step;
    step.setpoints.motors = kAllMotors;
    step.state = boardSent(step.state, step.setpoints, false);
    return step;
}

DriveStep stopDrive(const DriveState& state, DriveClock::time_point at) {
    DriveStep step = stopDrive();
    // Keeps a later stop already in state, otherwise moves each motor's to at.
    for (int i = 0; i < kMotorCount; ++i)
        step.state.stoppedAt[i] = std::max(state.stoppedAt[i], at);
    return step;
}
