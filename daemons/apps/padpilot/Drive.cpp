/*
 * Turns one cycle's joystick axes, buttons and bumper flag into a drive command and a decision
 * whether to send it. The countdown, speed factor and sent flag live in a DriveState that the
 * caller owns and passes back on every call. stickCommand does the stick arithmetic, and
 * verboseText formats the cycle.
 */
#include "Drive.h"

#include <cmath>
#include <sstream>

namespace padpilot {

namespace {

// The deflection beyond the dead zone; 0 inside it.
double beyondDeadZone(const std::vector<int>& axes, std::size_t axis) {
    if (axis >= axes.size())
        return 0;
    const float a = static_cast<float>(axes[axis]);
    if (std::fabs(a) <= deadZone)
        return 0;
    // Example: -1000 gives -800 and 350 gives 150. Exactly ±200 already returned 0 above.
    return a > 0 ? a - deadZone : a + deadZone;
}

bool pressed(const std::vector<bool>& buttons, std::size_t button) {
    return button < buttons.size() && buttons[button];
}

} // namespace

Command stickCommand(const std::vector<int>& axes, double speedFactor) {
    // Axis 1 at -1000 gives -800 × -0.0005 = 0.4 m/s forward. Axis 3 has twice the gain, so full
    // deflection gives ±0.8 rad/s.
    Command c;
    if (const double d = beyondDeadZone(axes, 1))
        c.vx = static_cast<float>(d * (-0.0005 * speedFactor));
    if (const double d = beyondDeadZone(axes, 0))
        c.vy = static_cast<float>(d * (-0.0005 * speedFactor));
    if (const double d = beyondDeadZone(axes, 3))
        c.omega = static_cast<float>(d * (-0.001 * speedFactor));
    return c;
}

DriveStep driveStep(DriveState& state, const std::vector<int>& axes,
                    const std::vector<bool>& buttons, bool bumper) {
    DriveStep step;
    if (bumper) {
        step.bumper = true;
    } else {
        // Button 0 is tested first, so with both buttons pressed the factor is 1.
        if (state.sent) {
            if (pressed(buttons, 0))
                state.speedFactor = 1;
            else if (pressed(buttons, 3))
                state.speedFactor = 3;
        }
        step.command = stickCommand(axes, state.speedFactor);
        if (!step.command.isZero()) {
            // A deflection that is held (one record, then none) must move the robot: only the
            // first cycle after the robot went idle waits, every later one sends.
            if (state.countdown > 0) {
                step.send = true;
                step.sent = step.command;
                state.sent = true;
            }
            // Rearmed on every motion cycle, so the ten zero commands always count from the last
            // motion.
            state.countdown = stopCycles;
            return step;
        }
    }
    // Also reached on bumper contact, which skips the sticks entirely. step.sent keeps its default
    // zeros here.
    if (state.countdown > 0) {
        step.send = true;
        step.idle = true;
        --state.countdown;
        // Reset on every stop cycle, so motion that resumes starts at factor 1 until button 3 is
        // pressed again.
        state.speedFactor = 1;
    } else {
        step.extraSleepMs = idleSleepMs;
    }
    return step;
}

std::string DriveStep::verboseText() const {
    std::ostringstream out;
    if (bumper)
        out << "Bumper\n" << 0 << ' ' << 0 << ' ' << 0 << '\n';
    else
        out << command.vx << ' ' << command.vy << ' ' << command.omega << '\n';
    if (idle)
        out << "Idle\n";
    return out.str();
}

} // namespace padpilot
