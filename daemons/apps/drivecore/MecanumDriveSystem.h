/*
 * Declares the four-wheel mecanum DriveSystem, whose two overrides convert between a body velocity
 * and the motor set-points m0 to m3.
 */
#pragma once

#include "DriveSystem.h"

// Four mecanum wheels.
class MecanumDriveSystem : public DriveSystem {
public:
    explicit MecanumDriveSystem(const DriveLayout& layout);
    void projectVelocity(float* m0, float* m1, float* m2, float* m3, float vx, float vy,
                         float omega) const override;
    void unprojectVelocity(float* vx, float* vy, float* omega, float m0, float m1, float m2,
                           float m3) const override;
};
