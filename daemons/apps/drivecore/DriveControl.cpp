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
        return command.motor < 0 || command.motor > 3 ||
               int(inrange(v[0], settings.maxRpm[command.motor])) == 0;
    case SetpointCommand::Kind::Motors:
        for (int i = 0; i < 3; ++i)
            if (int(inrange(v[i], settings.maxRpm[i])) != 0)
                return false;
        return true;
    }
    return true;
}

DriveStep commandDrive(const DriveState& state, const ControlSettings& settings, Chassis chassis,
                       const SetpointCommand& command, DriveClock::time_point now) {
    using Kind = SetpointCommand::Kind;
    // A stop keeps the mark of the last time-out: what was sent before it still moves nothing.
    const auto stop = [&state] {
        DriveStep step = stopDrive();
        step.state.timedOutAt = state.timedOutAt;
        return step;
    };
    if (command.kind == Kind::Stop)
        return stop();
    const DriveClock::time_point sent = std::min(command.sent, now);
    const bool fresh = now - sent < kSetpointLifetime && sent >= state.timedOutAt;
    const bool zero = isZeroCommand(command, settings);
    DriveStep step{state, {}};
    if (!fresh && !zero)
        return step;
    if (!fresh && command.kind == Kind::Velocity)
        return stop();
    const float* v = command.values;
    WheelSetpoints& out = step.setpoints;
    switch (command.kind) {
    case Kind::Velocity:
        step.state = commandVelocity(state, settings, v[0], v[1], v[2]);
        break;
    case Kind::Motor:
        if (command.motor < 0 || command.motor > 3)
            return step;
        if (command.motor < 3 || chassis == Chassis::Mecanum)
            step.state.driveMode = DriveMode::Direct;
        out.first = command.motor;
        out.count = 1;
        out.rpm[command.motor] = int(inrange(v[0], settings.maxRpm[command.motor]));
        break;
    case Kind::Motors:
        step.state.driveMode = DriveMode::Direct;
        out.count = 3;
        for (int i = 0; i < 3; ++i)
            out.rpm[i] = int(inrange(v[i], settings.maxRpm[i]));
        break;
    case Kind::Stop:
        break;
    }
    // drivecore's own zero leaves the client's age alone; anything that moves a wheel ages, whoever
    // sent it (a sender record that came empty is no licence to drive on for ever).
    if (fresh && !(command.own && zero))
        step.state = noteSetpointCommand(step.state, sent);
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

    float m[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    drive.projectVelocity(&m[0], &m[1], &m[2], &m[3], s.vx, s.vy, s.omega);
    const bool mecanum = drive.layout().type == Chassis::Mecanum;
    WheelSetpoints& out = step.setpoints;
    out.count = mecanum ? 4 : 3;
    out.pidMotor3 = mecanum;
    for (int i = 0; i < out.count; ++i)
        out.rpm[i] = int(inrange(m[i], settings.maxRpm[i]));
    return step;
}

DriveStep expireDrive(const DriveState& state, DriveClock::time_point now) {
    if (!state.commanded || now - state.lastCommand < kSetpointLifetime)
        return DriveStep{state, {}};
    DriveStep stop = stopDrive();
    stop.timedOut = true;
    stop.state.timedOutAt = now;
    return stop;
}

DriveStep stopDrive() {
    DriveStep step;
    step.setpoints.count = 4;
    return step;
}
