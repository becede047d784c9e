/*
 * Wraps angles and integrates a pose step for Odometry, keeping the pose in double while
 * velocities arrive as float.
 */
#include "OdometryMath.h"

#include <cmath>

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;
} // namespace

double wrapAngle(double phi) {
    if (!std::isfinite(phi))
        return phi;
    if (phi >= -kPi && phi < kPi)
        return phi;
    // One turn off, the common case: a plain subtraction keeps every bit of the angle.
    if (phi >= kPi && phi < 3.0 * kPi)
        return phi - kTwoPi;
    if (phi < -kPi && phi >= -3.0 * kPi)
        return phi + kTwoPi;
    // For angles beyond three half-turns, fmod shifts the angle into [0, 2pi), then back. Example:
    // 10pi+0.1 gives fmod(11pi+0.1, 2pi) = pi+0.1, so the result is 0.1.
    double r = std::fmod(phi + kPi, kTwoPi);
    if (r < 0.0)
        r += kTwoPi;
    r -= kPi;
    // Rounding in the subtraction could land exactly on pi or just below -pi; these clamps keep
    // [-pi, pi).
    if (r >= kPi)
        r -= kTwoPi;
    if (r < -kPi)
        r = -kPi;
    return r;
}

void integratePose(Pose* pose, float vx, float vy, float omega, float dt) {
    pose->phi += double(omega) * double(dt);
    const double s = std::sin(pose->phi);
    const double c = std::cos(pose->phi);
    const double dx = double(vx) * double(dt);
    const double dy = double(vy) * double(dt);
    // Rotates the body displacement by the already-advanced heading into the odometry frame.
    pose->y += s * dx + c * dy;
    pose->x += c * dx - s * dy;
}
