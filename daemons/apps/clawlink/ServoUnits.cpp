/*
 * Converts board steps to degrees and rpm and back, and decides for each report whether a servo's
 * new position is taken. Each function reads only its arguments and the namespace constants, so
 * calls need no order.
 */
#include "ServoUnits.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace clawlink {

float positionToAngle(int position) {
    if (position == unknownPosition) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    // The cast keeps the low 16 bits, so 65536 + 100 reads as 100 steps, about 8.79 degrees; -1
    // was answered above.
    return static_cast<float>(static_cast<std::uint16_t>(position)) / stepsPerDegree;
}

float speedToRpm(int speed) {
    return static_cast<float>(speed) * rpmPerStep;
}

float limitToAngle(int limit) {
    return static_cast<float>(static_cast<std::uint16_t>(limit)) / stepsPerDegree;
}

std::optional<int> angleToPosition(float angle) {
    if (!std::isfinite(angle)) {
        return std::nullopt;
    }
    // Truncation runs toward zero: 90.5 degrees gives 1029.4375, so 1029 steps; -0.05 degrees
    // gives -0, which the next test returns as 0.
    const float steps = std::trunc(stepsPerDegree * angle);
    if (steps <= float(minPositionSteps)) {
        return minPositionSteps;
    }
    if (steps >= float(maxPositionSteps)) {
        return maxPositionSteps;
    }
    return static_cast<int>(steps);
}

std::optional<int> rpmToSpeed(float rpm) {
    if (!std::isfinite(rpm)) {
        return std::nullopt;
    }
    // The sign is dropped here and restored below: -1 rpm gives 8.77, so 8 steps, sent as 1031;
    // -0.1 rpm gives 0 and stays 0.
    const float steps = std::trunc(std::fabs(rpm) / rpmPerStep);
    const int m = steps >= float(maxSpeedSteps) ? maxSpeedSteps : static_cast<int>(steps);
    // A backwards speed below one step is no speed, not 1023 (full speed forwards).
    return rpm >= 0.0f || m == 0 ? m : m + maxSpeedSteps;
}

bool SpikeFilter::accept(int old, int newPosition, int maxDelta, int* candidate) {
    // The test is strict: with maxDelta 50, a move of exactly 50 steps counts as far.
    const auto near = [maxDelta](int a, int b) {
        return std::fabs(static_cast<float>(a) - static_cast<float>(b)) <
               static_cast<float>(maxDelta);
    };
    if (old == unknownPosition || near(old, newPosition)) {
        *candidate = unknownPosition;
        return true;
    }
    // With old 1000 and maxDelta 50, a report of 2000 is held back; a next report of 2010 confirms
    // it and is taken.
    if (*candidate != unknownPosition && near(*candidate, newPosition)) {
        *candidate = unknownPosition;
        return true;
    }
    *candidate = newPosition;
    return false;
}

} // namespace clawlink
