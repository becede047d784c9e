#include "DriveControl.h"

#include <algorithm>

DriveState commandVelocity(const DriveState& state, const ControlSettings& settings, float vx,
                           float vy, float omega) {
    DriveState next = state;
    next.driveMode = DriveMode::Velocity;
    next.targetVx = inrange(vx * settings.speedFactor, settings.vxMax);
    next.targetVy = inrange(vy * settings.speedFactor, settings.vyMax);
    next.targetOmega = inrange(omega * settings.speedFactor, settings.omegaMax);
    return next;
}

DriveState noteSetpointCommand(const DriveState& state, DriveClock::time_point sent) {
    DriveState next = state;
    next.commanded = true;
    next.lastCommand = sent;
    return next;
}

bool isZeroCommand(const SetpointCommand& command, const ControlSettings& settings) {
    const float* v = command.values;
    switch (command.kind) {
    case SetpointCommand::Kind::Stop:
        return true;
    case SetpointCommand::Kind::Velocity:
        return v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f;
    case SetpointCommand::Kind::Motor:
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

namespace {

// The motors a command sets: bit i for motor i.
unsigned motorsOf(const SetpointCommand& command, Chassis chassis) {
    using Kind = SetpointCommand::Kind;
    const unsigned all = (1u << kMotorCount) - 1;
    const unsigned omniWheels = (1u << kOmniWheelCount) - 1;
    const unsigned wheels = chassis == Chassis::Mecanum ? all : omniWheels;
    switch (command.kind) {
    case Kind::Velocity:
        return wheels;
    case Kind::Motor:
        return command.motor >= 0 && command.motor < kMotorCount ? 1u << command.motor : 0u;
    case Kind::Motors:
        return omniWheels;
    case Kind::Stop:
        return all;
    }
    return all;
}

DriveClock::time_point lastStopOf(const DriveState& state, unsigned motors) {
    DriveClock::time_point last{};
    for (int i = 0; i < kMotorCount; ++i)
        if (motors & (1u << i))
            last = std::max(last, state.stoppedAt[i]);
    return last;
}

void markStop(DriveState* state, unsigned motors, DriveClock::time_point at) {
    for (int i = 0; i < kMotorCount; ++i)
        if (motors & (1u << i))
            state->stoppedAt[i] = std::max(state->stoppedAt[i], at);
}
} // namespace

Admission admitSetpoint(CommandSource source, bool zero, DriveClock::time_point sent,
                        DriveClock::time_point lastStop, DriveClock::time_point now) {
    sent = std::min(sent, now);
    const bool fresh = now - sent < kSetpointLifetime && sent >= lastStop;
    if (!zero)
        return fresh ? Admission::InForce : Admission::Refused;
    return fresh && source == CommandSource::Client ? Admission::InForce : Admission::Zero;
}

DriveStep commandDrive(const DriveState& state, const ControlSettings& settings, Chassis chassis,
                       const SetpointCommand& command, DriveClock::time_point now) {
    using Kind = SetpointCommand::Kind;
    const DriveClock::time_point sent = std::min(command.sent, now);
    const unsigned motors = motorsOf(command, chassis);
    const bool zero = isZeroCommand(command, settings);
    const Admission admission =
        admitSetpoint(command.source, zero, sent, lastStopOf(state, motors), now);
    DriveStep step{state, {}};
    if (admission == Admission::Refused)
        return step;
    if (command.kind == Kind::Stop ||
        (command.kind == Kind::Velocity && admission == Admission::Zero))
        return stopDrive(state, sent);
    const float* v = command.values;
    WheelSetpoints& out = step.setpoints;
    switch (command.kind) {
    case Kind::Velocity:
        step.state = commandVelocity(state, settings, v[0], v[1], v[2]);
        break;
    case Kind::Motor:
        if (command.motor < 0 || command.motor >= kMotorCount)
            return step;
        if (command.motor < kOmniWheelCount || chassis == Chassis::Mecanum)
            step.state.driveMode = DriveMode::Direct;
        out.first = command.motor;
        out.count = 1;
        out.rpm[command.motor] = int(inrange(v[0], settings.maxRpm[command.motor]));
        break;
    case Kind::Motors:
        step.state.driveMode = DriveMode::Direct;
        out.count = kOmniWheelCount;
        for (int i = 0; i < kOmniWheelCount; ++i)
            out.rpm[i] = int(inrange(v[i], settings.maxRpm[i]));
        break;
    case Kind::Stop:
        break;
    }
    if (admission == Admission::InForce)
        step.state = noteSetpointCommand(step.state, sent);
    if (zero)
        markStop(&step.state, motors, sent);
    return step;
}

DriveStep tickDrive(const DriveState& state, const ControlSettings& settings,
                    const DriveSystem& drive, DriveClock::time_point now) {
    const DriveStep expired = expireDrive(state, now);
    if (expired.timedOut)
        return expired;
    DriveStep step{state, {}};
    if (state.driveMode != DriveMode::Velocity)
        return step;
    DriveState& s = step.state;
    s.vx = rampToward(s.vx, s.targetVx, settings.velocityAccel, settings.velocityDeaccel);
    s.vy = rampToward(s.vy, s.targetVy, settings.velocityAccel, settings.velocityDeaccel);
    s.omega = rampToward(s.omega, s.targetOmega, settings.rotAccel, settings.rotDeaccel);

    float m[kMotorCount] = {0.0f, 0.0f, 0.0f, 0.0f};
    drive.projectVelocity(&m[0], &m[1], &m[2], &m[3], s.vx, s.vy, s.omega);
    const bool mecanum = drive.layout().type == Chassis::Mecanum;
    WheelSetpoints& out = step.setpoints;
    out.count = mecanum ? kMotorCount : kOmniWheelCount;
    out.pidMotor3 = mecanum;
    for (int i = 0; i < out.count; ++i)
        out.rpm[i] = int(inrange(m[i], settings.maxRpm[i]));
    return step;
}

DriveStep expireDrive(const DriveState& state, DriveClock::time_point now) {
    // The command in force was admitted after every stop before it; only its lifetime is left.
    if (!state.commanded || admitSetpoint(CommandSource::Client, false, state.lastCommand, {},
                                          now) != Admission::Refused)
        return DriveStep{state, {}};
    DriveStep stop = stopDrive(state, now);
    stop.timedOut = true;
    return stop;
}

DriveStep stopDrive() {
    DriveStep step;
    step.setpoints.count = kMotorCount;
    return step;
}

DriveStep stopDrive(const DriveState& state, DriveClock::time_point at) {
    DriveStep step = stopDrive();
    for (int i = 0; i < kMotorCount; ++i)
        step.state.stoppedAt[i] = std::max(state.stoppedAt[i], at);
    return step;
}
