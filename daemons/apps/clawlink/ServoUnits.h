#pragma once
// Units of the servo arm between the bus (degrees, rpm) and the board (raw steps), and the
// spike filter of the position reports. Pure functions over plain values.
//
// 11.375 steps per degree (4095 steps a full turn); 0.114 rpm per speed step; raw speeds
// 0..1023 forwards, 1023 + n for n steps backwards.

#include <optional>

namespace clawlink {

constexpr float stepsPerDegree = 11.375f;
constexpr float rpmPerStep = 0.114f;
constexpr int maxSpeedSteps = 1023;
// The positions a command may ask for: one turn.
constexpr int minPositionSteps = 0;
constexpr int maxPositionSteps = 4095;
// The position of a servo whose position is not known yet.
constexpr int unknownPosition = -1;

// board -> bus
// A position taken as an unsigned 16-bit number, in degrees; NaN for unknownPosition.
float positionToAngle(int position);
float speedToRpm(int speed);
// An axis limit taken as an unsigned 16-bit number, in degrees.
float limitToAngle(int limit);

// bus -> board; nothing for a value that is not finite.
// trunc(11.375 * angle), clamped to minPositionSteps..maxPositionSteps (never wrapped).
std::optional<int> angleToPosition(float angle);
// m = trunc(|rpm| / 0.114) clamped to 1023; m forwards, m + 1023 backwards (0 for m = 0).
std::optional<int> rpmToSpeed(float rpm);

// The spike filter of one servo's position reports. A report is taken when no position is
// known yet (old is unknownPosition) or when it lies less than maxDelta steps from the known
// one. A report farther away is held back as a candidate; when the next report lies less than
// maxDelta steps from that candidate, the jump is confirmed and taken (a real fast move), so
// the readings never freeze. candidate is unknownPosition when none is held.
struct SpikeFilter {
    // Whether to take position newPosition; updates candidate.
    static bool accept(int old, int newPosition, int maxDelta, int* candidate);
};

} // namespace clawlink
