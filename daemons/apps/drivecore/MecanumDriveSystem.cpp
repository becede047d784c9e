/*
 * Converts a body velocity (vx, vy, omega) into set-points for four mecanum wheels and back.
 * unprojectVelocity adds the four wheels with a different sign pattern for each component, so that
 * every term but one cancels. It therefore undoes projectVelocity whenever inverseRimFactor is the
 * reciprocal of rimFactor.
 */
#include "MecanumDriveSystem.h"

MecanumDriveSystem::MecanumDriveSystem(const DriveLayout& layout) : DriveSystem(layout) {}

void MecanumDriveSystem::projectVelocity(float* m0, float* m1, float* m2, float* m3, float vx,
                                         float vy, float omega) const {
    const float k = rimFactor();
    // The turn's share of each wheel is omega times the mean of lr and fr. Worked example with k =
    // 1: (vx, vy, omega) = (1, 0, 0) gives (m0, m1, m2, m3) = (-1, 1, 1, -1).
    const float w = omega * (0.5f * _layout.lr + 0.5f * _layout.fr);
    *m0 = k * (-vx + vy + w);
    *m1 = k * (vx + vy - w);
    *m2 = k * (vx - vy + w);
    *m3 = -k * (vx + vy + w);
}

void MecanumDriveSystem::unprojectVelocity(float* vx, float* vy, float* omega, float m0, float m1,
                                           float m2, float m3) const {
    const float ki = inverseRimFactor();
    // Same lever arm as in projectVelocity. Omega's sum yields 4·k·w, so dividing by 4·l leaves
    // omega.
    const float l = 0.5f * _layout.lr + 0.5f * _layout.fr;
    *vx = (-m0 + m1 + m2 - m3) * ki * 0.25f;
    *vy = (m0 + m1 - m2 - m3) * ki * 0.25f;
    *omega = (m0 - m1 + m2 - m3) * ki / (4.0f * l);
}
