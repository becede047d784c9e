/*
 * Converts between a body velocity and three omni wheel set-points at 120 degrees; projectVelocity
 * never writes m3, and unprojectVelocity ignores it.
 */
#include "OmniDriveSystem.h"

namespace {
constexpr float kSin60 = 0.8660254f;
}

OmniDriveSystem::OmniDriveSystem(const DriveLayout& layout) : DriveSystem(layout) {}

void OmniDriveSystem::projectVelocity(float* m0, float* m1, float* m2, float* /*m3*/, float vx,
                                      float vy, float omega) const {
    const float k = rimFactor();
    // Every wheel gets the same turn share, rb times omega.
    const float turn = _layout.rb * omega;
    *m0 = k * (-kSin60 * vx + 0.5f * vy + turn);
    *m1 = k * (-vy + turn);
    *m2 = k * (kSin60 * vx + 0.5f * vy + turn);
}

void OmniDriveSystem::unprojectVelocity(float* vx, float* vy, float* omega, float m0, float m1,
                                        float m2, float /*m3*/) const {
    // The inverse follows from the projection: m2 - m0 = k·sqrt(3)·vx; (m0+m2)/2 - m1 = 1.5·k·vy;
    // m1 + k·vy = k·rb·omega. Each line solves one of these in turn, and omega needs vy first.
    const float ki = inverseRimFactor();
    *vx = float(double((m2 - m0) * ki) / 1.7320508075688772);
    *vy = (m0 + 0.5f * (m2 - m0) - m1) * (2.0f * ki / 3.0f);
    *omega = (ki * m1 + *vy) / _layout.rb;
}
