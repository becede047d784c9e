#pragma once

#include <QString>
#include <chrono>
#include <functional>

// The machine: the board drives four motors (0 to 2 the wheels of the omni chassis, 3 the fourth
// wheel or an extra drive), reports three chargers, and the control loop ticks every 20 ms.
constexpr int kMotorCount = 4;
// Motor 3: the fourth wheel of the mecanum chassis, the attachment's channel on the omni chassis.
constexpr int kLastMotor = kMotorCount - 1;
// Motors 0 to 2: the wheels of the omni chassis.
constexpr int kOmniWheelCount = 3;
constexpr int kChargerCount = 3;
constexpr std::chrono::nanoseconds kTickPeriod = std::chrono::milliseconds(20);
// Control ticks per second.
constexpr float kTicksPerSecond = 1e9f / float(kTickPeriod.count());

// Looks up a configuration address ("section/key") with its default.
using ConfigLookup = std::function<QString(const QString& key, const QString& def)>;

// The control loop's ramps and limits, in the units the tick works with: velocities in m/s and
// rad/s, ramp steps per tick, wheel limits in motor rpm.
// The real-time priority of the control loop: above every ordinary program, level with the
// kernel's threaded interrupt handlers.
constexpr int kDefaultRealtimePriority = 50;

struct ControlSettings {
    float speedFactor = 1.0f;
    float velocityAccel = 0.0f;
    float velocityDeaccel = 0.0f;
    float rotAccel = 0.0f;
    float rotDeaccel = 0.0f;
    float vxMax = 1.0f;
    float vyMax = 1.0f;
    float omegaMax = 180.0f;
    float maxRpm[kMotorCount] = {3000.0f, 3000.0f, 3000.0f, 3000.0f};
    float minAccel[kMotorCount] = {0.0f, 0.0f, 0.0f, 0.0f};
    float maxAccel[kMotorCount] = {0.0f, 0.0f, 0.0f, 0.0f};
    int odometryPublishRate = 50; // ms between odometry publications; 0: each new value once
    // SCHED_FIFO priority of the control thread, 1 to 99; 0: off ("off" in the file); -1: a
    // value that is neither.
    int realtimePriority = kDefaultRealtimePriority;
};

// The factor the configuration uses from degrees to radians.
constexpr double kDegToRad = 0.0175;

// Reads the omnidrive and motor keys into s. A speed name that is not known leaves
// s->speedFactor as it is; text that is no number reads as 0, except for the four ramp steps,
// which read as NaN. On the mecanum chassis motor 3
// takes the acceleration limits of motor 0.
void readControlSettings(const ConfigLookup& value, ControlSettings* s);

// Empty when the limits are usable, else a text naming the first bad one: a ramp step that is
// not a number above 0, a maximum that is negative or not finite, or a wheel limit beyond the
// board's 16-bit set-point field, a real-time priority that is neither "off" nor 1 to 99.
QString checkControlSettings(const ControlSettings& s);

// One ramp step of a signed value toward its target: "accel" while the value rises, "deaccel"
// while it falls; the step never passes the target.
float rampToward(float current, float target, float accel, float deaccel);
