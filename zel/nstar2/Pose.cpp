/*
 * Computes a pose from a pair of spot coordinates, and picks the pair to use from a measurement by
 * its strongest magnitude.
 */
#include "zel/nstar2/Pose.h"

#include <cmath>

namespace zel {
namespace nstar2 {

Pose pairPose(float x0, float y0, float x1, float y1, float divisor) {
    Pose pose;
    const float dy = y1 - y0;
    const float dx = x1 - x0;
    // Negating dy makes theta grow as y falls; for a = (0, 0) and b = (2, 0), theta is 0.
    pose.theta = static_cast<float>(std::atan2(-static_cast<double>(dy), static_cast<double>(dx)));
    const float c = static_cast<float>(std::cos(static_cast<double>(pose.theta)));
    const float s = static_cast<float>(std::sin(static_cast<double>(pose.theta)));
    const float sx = x0 + x1;
    const float sy = y0 + y1;
    // The pose is the negated midpoint rotated by theta and divided by the divisor. The example
    // above gives x = -1 / divisor and y = 0.
    pose.x = (-sx * c + sy * s) * 0.5f / divisor;
    pose.y = (-sx * s - sy * c) * 0.5f / divisor;
    return pose;
}

SpotPose strongestPairPose(int count, const float* x, const float* y, const int* mag,
                           float ceilingCal, unsigned threshold) {
    // Because best starts at 0, magnitudes that are all zero or negative leave pair 0 chosen with
    // best 0.
    int best = 0;
    int bestIndex = 0;
    for (int i = 0; i < count; ++i) {
        if (mag[i] > best) {
            best = mag[i];
            bestIndex = i;
        }
    }
    // Rounding down to even finds the pair. Magnitudes [5, 3, 9] give bestIndex 2, k = 1 and b =
    // 3, which is past count, so there is no pose and spot1_mag is 0.
    const int k = bestIndex / 2;
    const int a = 2 * k;
    const int b = a + 1;
    SpotPose result;
    result.spot0_mag = a < count ? static_cast<unsigned short>(mag[a]) : 0;
    result.spot1_mag = b < count ? static_cast<unsigned short>(mag[b]) : 0;
    if (b < count && best >= 0 && static_cast<unsigned>(best) >= threshold) {
        result.pose = pairPose(x[a], y[a], x[b], y[b], ceilingCal * poseConstant);
        result.numGoodSpots = 2;
        result.room = k + 3;
    }
    return result;
}

} // namespace nstar2
} // namespace zel
