#pragma once

#include "DriveSystem.h"

// Three omni wheels at 120 degrees; motor 3 is not a wheel.
class OmniDriveSystem : public DriveSystem {
public:
    explicit OmniDriveSystem(const DriveLayout& layout);
    void projectVelocity(float* m0, float* m1, float* m2, float* m3, float vx, float vy,
                         float omega) const override;
    void unprojectVelocity(float* vx, float* vy, float* omega, float m0, float m1, float m2,
                           float m3) const override;
};
