#pragma once
// The robot's pose under a pair of ceiling spots, and the choice of that pair from a
// measurement. Everything after the trigonometric calls is single precision.

namespace zel {
namespace nstar2 {

// The divisor of the pose formula is the ceiling calibration times this.
constexpr float poseConstant = 0.14488289f;

struct Pose {
    float x = 0.0f;
    float y = 0.0f;
    float theta = 0.0f;
};

// The pose under spots a = (x0, y0) and b = (x1, y1) for the given divisor.
Pose pairPose(float x0, float y0, float x1, float y1, float divisor);

struct SpotPose {
    Pose pose;
    unsigned short numGoodSpots = 0; // 2 with a pose, else 0
    unsigned short spot0_mag = 0;
    unsigned short spot1_mag = 0;
    int room = 100; // 3 + the pair's index, 100 without a pose
};

// The pose from the strongest spot and its partner: readings 2k and 2k + 1 form pair k, the
// pair holding the strongest reading (the first of equal maxima) is taken, and it gives a pose
// when that magnitude is at least threshold. A pair whose partner is missing (an odd count)
// gives no pose; a missing reading counts as magnitude 0. Never reads past count.
SpotPose strongestPairPose(int count, const float* x, const float* y, const int* mag,
                           float ceilingCal, unsigned threshold);

} // namespace nstar2
} // namespace zel
