#include "DriveControl.h"

DriveState commandVelocity(const DriveState& state, const ControlSettings& settings, float vx,
                           float vy, float omega) {
    DriveState next = state;
    next.driveMode = kDriveVelocity;
    next.targetVx = inrange(vx * settings.speedFactor, settings.vxMax);
    next.targetVy = inrange(vy * settings.speedFactor, settings.vyMax);
    next.targetOmega = inrange(omega * settings.speedFactor, settings.omegaMax);
    return next;
}

DriveState noteSetpointCommand(const DriveState& state, DriveClock::time_point now) {
    DriveState next = state;
    next.commanded = true;
    next.lastCommand = now;
    return next;
}

DriveStep tickDrive(const DriveState& state, const ControlSettings& settings,
                    const DriveSystem& drive, DriveClock::time_point now) {
    if (state.commanded && now - state.lastCommand >= kSetpointLifetime)
        return stopDrive();
    DriveStep step{state, {}};
    if (state.driveMode != kDriveVelocity)
        return step;
    DriveState& s = step.state;
    s.vx = rampToward(s.vx, s.targetVx, settings.velocityAccel, settings.velocityDeaccel);
    s.vy = rampToward(s.vy, s.targetVy, settings.velocityAccel, settings.velocityDeaccel);
    s.omega = rampToward(s.omega, s.targetOmega, settings.rotAccel, settings.rotDeaccel);

    float m[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    drive.projectVelocity(&m[0], &m[1], &m[2], &m[3], s.vx, s.vy, s.omega);
    const bool mecanum = drive.layout().type == 1;
    WheelSetpoints& out = step.setpoints;
    out.count = mecanum ? 4 : 3;
    out.pidMotor3 = mecanum;
    for (int i = 0; i < out.count; ++i)
        out.rpm[i] = int(inrange(m[i], settings.maxRpm[i]));
    return step;
}

DriveStep stopDrive() {
    DriveStep step;
    step.setpoints.count = 4;
    return step;
}
