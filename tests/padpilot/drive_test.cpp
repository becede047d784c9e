// The drive loop's cycle and the command line, over plain values.

#include "CommandLine.h"
#include "Drive.h"

#include <gtest/gtest.h>

#include <vector>

using namespace padpilot;

namespace {

// Builds the 16-axis list that driveStep and stickCommand read. Only axes 0, 1 and 3 get values
// and every other axis stays 0, so any steering the tests see comes from those three.
std::vector<int> stick(int a0, int a1, int a3) {
    std::vector<int> axes(16, 0);
    axes[0] = a0;
    axes[1] = a1;
    axes[3] = a3;
    return axes;
}

// The cases expect a dead zone of ±200 and a linear ramp from there to ±1000. For example, axis 1
// at -600 with k = 3 gives vx = (600 − 200) / 800 · 0.4 · 3 = 0.6, and one step past the edge is
// 0.4 / 800 = 0.0005. Axis 1 is negated into vx and axis 0 into vy. Axis 3 is negated into omega
// with twice the range.
TEST(PadpilotStick, DeadZoneRangesAndSpeedFactor) {
    struct Case {
        const char* name;
        int a0, a1, a3;
        double k;
        float vx, vy, omega;
    };
    const Case cases[] = {
        {"centred", 0, 0, 0, 1, 0, 0, 0},
        {"at the dead zone's edge", 200, -200, 200, 1, 0, 0, 0},
        {"one step beyond it", -201, 201, -201, 1, -0.0005f, 0.0005f, 0.001f},
        {"full forward", 0, -1000, 0, 1, 0.4f, 0, 0},
        {"full back", 0, 1000, 0, 1, -0.4f, 0, 0},
        {"full left", -1000, 0, 0, 1, 0, 0.4f, 0},
        {"full turn right", 0, 0, 1000, 1, 0, 0, -0.8f},
        {"fast range", -1000, -1000, -1000, 3, 1.2f, 1.2f, 2.4f},
        {"half forward, fast", 0, -600, 0, 3, 0.6f, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // k is the speed factor; every expected component of the fast cases is 3 times the normal
        // one.
        const Command got = stickCommand(stick(c.a0, c.a1, c.a3), c.k);
        EXPECT_FLOAT_EQ(got.vx, c.vx);
        EXPECT_FLOAT_EQ(got.vy, c.vy);
        EXPECT_FLOAT_EQ(got.omega, c.omega);
    }
    // Axes 2 and 4 and beyond steer nothing; a short axis list counts as centred.
    std::vector<int> others(16, 1000);
    // Only the three steering axes are zeroed, so a nonzero command here would mean another axis
    // leaked into the command.
    others[0] = others[1] = others[3] = 0;
    EXPECT_TRUE(stickCommand(others, 1).isZero());
    // An empty list must not be indexed; the expected result is the zero command.
    EXPECT_TRUE(stickCommand({}, 1).isZero());
}

// One cycle of a scenario: the inputs and what the cycle sends.
struct Cycle {
    // Negative values push forward, as in the "full forward" case, where -1000 gives vx = 0.4.
    int forward; // axis 1
    bool button0, button3, bumper;
    bool send;
    float vx;           // the command sent (when send)
    // Extra milliseconds the loop waits after the cycle. The idle cycles expect 200, and every
    // cycle that arms or sends expects 0.
    unsigned int sleep; // extraSleepMs
};

// The state is taken by value and carried from cycle to cycle, so each scenario starts from its
// own copy and the order of the cycles matters.
void runScenario(const char* name, DriveState state, const std::vector<Cycle>& cycles) {
    SCOPED_TRACE(name);
    for (std::size_t i = 0; i < cycles.size(); ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        const Cycle& c = cycles[i];
        std::vector<bool> buttons(16, false);
        buttons[0] = c.button0;
        buttons[3] = c.button3;
        // The stick only moves axis 1, so steps that send must carry vy and omega of exactly 0.
        const DriveStep step = driveStep(state, stick(0, c.forward, 0), buttons, c.bumper);
        EXPECT_EQ(step.send, c.send);
        if (step.send) {
            EXPECT_FLOAT_EQ(step.sent.vx, c.vx);
            EXPECT_EQ(step.sent.vy, 0.0f);
            EXPECT_EQ(step.sent.omega, 0.0f);
        }
        // Checked on every cycle, whether or not it sends, because idle cycles are told apart by
        // their longer sleep.
        EXPECT_EQ(step.extraSleepMs, c.sleep);
    }
}

// Ten zero commands, one per cycle, then idle cycles that send nothing and sleep longer; with
// the stick released, or held against bumper contact.
std::vector<Cycle> stopRun(bool bumper = false, int forward = 0) {
    // Ten zero commands that each send with no extra sleep, then two idle cycles with sleep 200.
    // The stick and bumper stay the same on every cycle of the run.
    std::vector<Cycle> run(10, Cycle{forward, false, false, bumper, true, 0, 0});
    run.push_back({forward, false, false, bumper, false, 0, 200});
    run.push_back({forward, false, false, bumper, false, 0, 200});
    return run;
}

// Takes the left side by value so the scenarios can chain literal lists without naming
// temporaries.
std::vector<Cycle> operator+(std::vector<Cycle> a, const std::vector<Cycle>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PadpilotDriveStep, Scenarios) {
    // The first deflection after idle only arms, so it sends nothing and sleeps 0. Only the cycles
    // after it send 0.4.
    const Cycle idle{0, false, false, false, false, 0, 200};
    const Cycle arm{-1000, false, false, false, false, 0, 0};
    const Cycle forward{-1000, false, false, false, true, 0.4f, 0};

    runScenario("a stick held after idle is sent from the second cycle on, every cycle", {},
                {idle, arm, forward, forward, forward});
    runScenario("release: ten zero commands, then silence", {},
                std::vector<Cycle>{arm, forward} + stopRun());
    runScenario("a stick that moves again while stopping is sent at once", {},
                std::vector<Cycle>{arm, forward, {0, false, false, false, true, 0, 0}, forward});
    runScenario("after the stop run the next deflection arms first", {},
                std::vector<Cycle>{arm, forward} + stopRun() + std::vector<Cycle>{arm, forward});
    runScenario("bumper contact stops a held stick: zero commands, never motion", {},
                std::vector<Cycle>{arm, forward} + stopRun(true, -1000) +
                    std::vector<Cycle>{arm, forward});
    runScenario("bumper contact while idle sends nothing", {},
                {{-1000, false, false, true, false, 0, 200}, idle});
}

TEST(PadpilotDriveStep, SpeedRange) {
    const Cycle arm{-1000, false, true, false, false, 0, 0};
    // Button 3 while arming has no effect. Once 0.4 has gone out, the next cycle with button 3
    // sends 1.2, and the factor stays after button 3 is released. Button 0 with button 3 still
    // held returns to 0.4, so button 0 wins.
    runScenario("button 3 counts only once a command has gone out", {},
                {arm,
                 {-1000, false, true, false, true, 0.4f, 0},
                 {-1000, false, true, false, true, 1.2f, 0},
                 {-1000, false, false, false, true, 1.2f, 0},
                 {-1000, true, true, false, true, 0.4f, 0}});
    // Starts in the middle of a stop run at the fast range, without going through the arming
    // cycles.
    DriveState fast;
    fast.countdown = 10;
    fast.speedFactor = 3;
    fast.sent = true;
    runScenario(
        "a zero command of the stop run goes back to the normal range", fast,
        {{0, false, false, false, true, 0, 0}, {-1000, false, false, false, true, 0.4f, 0}});
}

TEST(PadpilotDriveStep, VerboseLines) {
    DriveState state;
    std::vector<bool> none(16, false);
    // The state persists across these calls, so the same centred stick prints only "0 0 0" here
    // but adds an "Idle" line on the fourth call.
    EXPECT_EQ(driveStep(state, stick(0, 0, 0), none, false).verboseText(), "0 0 0\n");
    EXPECT_EQ(driveStep(state, stick(0, 201, 0), none, false).verboseText(), "-0.0005 0 0\n");
    EXPECT_EQ(driveStep(state, stick(-1000, 0, 0), none, false).verboseText(), "0 0.4 0\n");
    EXPECT_EQ(driveStep(state, stick(0, 0, 0), none, false).verboseText(), "0 0 0\nIdle\n");
    // With bumper contact, the stick on axis 3 is not turned into motion. The "Bumper" line comes
    // before the zero command.
    EXPECT_EQ(driveStep(state, stick(0, 0, -1000), none, true).verboseText(),
              "Bumper\n0 0 0\nIdle\n");
}

TEST(PadpilotCommandLine, Options) {
    struct Case {
        std::vector<std::string> args;
        Parse result;
        std::string host, device;
        bool hasDevice, verbose;
    };
    // The default host is 127.0.0.1. An empty value after "=" is accepted. "--device=" sets
    // hasDevice even with an empty path, and "-vv" turns verbose on. An unknown word yields Help,
    // even before a malformed option.
    const Case cases[] = {
        {{}, Parse::Run, "127.0.0.1", "", false, false},
        {{"--hostname=10.1.2.3", "--device=/dev/input/js1", "-v"},
         Parse::Run,
         "10.1.2.3",
         "/dev/input/js1",
         true,
         true},
        {{"--hostname=", "-vv"}, Parse::Run, "", "", false, true},
        {{"--device="}, Parse::Run, "127.0.0.1", "", true, false},
        // Without "=" and a value the option is malformed, never read beyond its end.
        {{"--hostname"}, Parse::Usage, "", "", false, false},
        {{"--device"}, Parse::Usage, "", "", false, false},
        {{"-v", "--device"}, Parse::Usage, "", "", false, false},
        {{"--help"}, Parse::Help, "", "", false, false},
        {{"-h"}, Parse::Help, "", "", false, false},
        {{"/?"}, Parse::Help, "", "", false, false},
        {{"-v", "extra", "--hostname"}, Parse::Help, "", "", false, false},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        Options options;
        ASSERT_EQ(parseCommandLine(c.args, options), c.result);
        // Options are compared only for Run; other results leave them unchecked.
        if (c.result != Parse::Run)
            continue;
        EXPECT_EQ(options.host, c.host);
        EXPECT_EQ(options.device, c.device);
        EXPECT_EQ(options.hasDevice, c.hasDevice);
        EXPECT_EQ(options.verbose, c.verbose);
    }
}

} // namespace
