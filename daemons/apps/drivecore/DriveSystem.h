#pragma once

#include <QString>

#include <memory>

// The chassis: three omni wheels (the fourth motor free for an attachment) or four mecanum wheels.
// Stored as the number the configuration has always used.
enum class Chassis : int { Omni = 0, Mecanum = 1 };

// Chassis geometry. rb is read by the omni chassis, lr and fr by the mecanum chassis.
struct DriveLayout {
    float rb = 0.17f;   // omni: centre to wheel, m
    float rw = 0.06f;   // wheel radius, m
    float gear = 32.0f; // motor turns per wheel turn
    float lr = 0.52f;   // mecanum: left to right wheel, m
    float fr = 0.55f;   // mecanum: front to rear wheel, m
    Chassis type = Chassis::Omni;
};

// Clamps x into [-max, max]; a value that is not a number comes back unchanged.
float inrange(float x, float max);

// Empty when the layout can be driven, else a text naming the offending field. A radius, gear
// or wheel distance that is not a positive finite number would make the wheel factors infinite
// or not a number and send the wheels to their limits.
QString checkDriveLayout(const DriveLayout& layout);

// Body velocity (m/s, m/s, rad/s) to motor rpm and back.
class DriveSystem {
public:
    explicit DriveSystem(const DriveLayout& layout);
    virtual void projectVelocity(float* m0, float* m1, float* m2, float* m3, float vx, float vy,
                                 float omega) const = 0;
    virtual void unprojectVelocity(float* vx, float* vy, float* omega, float m0, float m1, float m2,
                                   float m3) const = 0;
    virtual ~DriveSystem();

    const DriveLayout& layout() const { return _layout; }

    // The chassis' drive system: mecanum or omni, as the layout says.
    static std::unique_ptr<DriveSystem> make(const DriveLayout& layout);
    static void init(const DriveLayout& layout);
    static DriveSystem* singleton();
    static void done();

protected:
    // Wheel-rim speed in m/s to motor rpm, and back.
    float rimFactor() const;
    float inverseRimFactor() const;

    DriveLayout _layout;

private:
    static DriveSystem* _impl;
};
