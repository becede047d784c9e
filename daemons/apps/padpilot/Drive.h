#pragma once
// padpilot's drive loop, one cycle at a time, as a function over plain values: the joystick's
// axes and buttons and the bumper in, the drive command to send (if any) out.
//
// Sticks: axis 1 drives forward (pushed away, negative values) and back, axis 0 sideways, axis 3
// turns. Each axis has a dead zone of 200 (of -1000..1000); beyond it the deflection less the
// dead zone gives 0.0005 m/s per step (0.4 m/s at full deflection) and 0.001 rad/s per step for
// turning (0.8 rad/s), times the speed factor: 1, or 3 after button 3 (button 0 goes back to 1).
//
// Sending: every motion cycle sends its command, except the first one after the robot has been
// idle for ten cycles, which only arms the loop. After motion stops (stick released or bumper
// contact), ten zero commands follow, one per cycle, then nothing until the next motion; a
// fully idle cycle also sleeps 200 ms on top of the cycle's 20 ms. drivecore stops the wheels
// 500 ms after the last command, so a held stick has to be sent every cycle.

#include <string>
#include <vector>

namespace padpilot {

struct Command {
    float vx = 0;    // m/s, forward
    float vy = 0;    // m/s, to the left
    float omega = 0; // rad/s, counter-clockwise
    bool isZero() const { return vx == 0 && vy == 0 && omega == 0; }
};

constexpr int deadZone = 200;
// Zero commands sent after motion stops; the countdown restarts with every motion cycle.
constexpr int stopCycles = 10;
constexpr unsigned int cycleMs = 20;
constexpr unsigned int idleSleepMs = 200;

// The command for these axes (axis 0, 1 and 3 are read; missing ones count as centred).
Command stickCommand(const std::vector<int>& axes, double speedFactor);

// What the loop keeps from cycle to cycle.
struct DriveState {
    int countdown = 0;      // zero commands still to send; 0: idle
    double speedFactor = 1; // 1 or 3
    bool sent = false;      // a motion command has gone out; the speed buttons count only after
};

struct DriveStep {
    bool bumper = false;           // the cycle saw bumper contact and commanded nothing
    Command command;               // the stick's command; zeros on bumper contact
    bool send = false;             // send `sent` this cycle
    Command sent;                  // the command to send: the stick's, or zeros while stopping
    bool idle = false;             // a zero command of the stop run
    unsigned int extraSleepMs = 0; // on top of cycleMs

    // The verbose lines of the cycle: "Bumper" and "0 0 0", or the command; "Idle" with a zero
    // command of the stop run.
    std::string verboseText() const;
};

DriveStep driveStep(DriveState& state, const std::vector<int>& axes,
                    const std::vector<bool>& buttons, bool bumper);

} // namespace padpilot
