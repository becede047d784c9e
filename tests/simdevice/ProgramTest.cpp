// Every simulator program starts, answers the shared words alike and ends the same ways.
#include "testkit.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// One simulator program under test: its executable, the arguments it needs to start, and a regular
// expression for the stdout line it prints once it is ready, which waitForStdout matches.
struct Simulator {
    const char* path;
    std::vector<std::string> args;
    const char* ready;
};

const Simulator simulators[] = {
    {SIMBOARD_PATH, {}, "ready /dev/pts/[0-9]+ -\n"},
    {SIMGYRO_PATH, {"-type=R1071T"}, "device /dev/pts/[0-9]+\n"},
    {SIMNSTAR_PATH, {"-protocol=2"}, "device /dev/pts/[0-9]+\n"},
};

} // namespace

// Each of the five endings is tried on a fresh process of every simulator, fifteen runs in all.
// The ready line is awaited first, so each ending reaches a program that is already serving, and
// each run must exit with status 0.
TEST(SimPrograms, EndWithZeroOnQuitEndOfInputAndSignals) {
    const struct {
        const char* name;
        std::function<void(testkit::Process&)> end;
    } ends[] = {
        {"quit", [](testkit::Process& p) { p.writeInput("quit\n"); }},
        {"end of stdin", [](testkit::Process& p) { p.closeInput(); }},
        {"SIGINT", [](testkit::Process& p) { p.signal(SIGINT); }},
        {"SIGTERM", [](testkit::Process& p) { p.signal(SIGTERM); }},
        {"SIGHUP", [](testkit::Process& p) { p.signal(SIGHUP); }},
    };
    for (const Simulator& sim : simulators) {
        for (const auto& end : ends) {
            SCOPED_TRACE(std::string(sim.path) + ", " + end.name);
            testkit::Process program(sim.path, sim.args);
            ASSERT_TRUE(program.waitForStdout(sim.ready, testkit::in(30))) << program.output();
            end.end(program);
            EXPECT_EQ(program.waitForExit(testkit::in(30)), 0) << program.output();
        }
    }
}

TEST(SimPrograms, SharedWordsAndTheLogAreAlike) {
    testkit::TempDir dir;
    for (const Simulator& sim : simulators) {
        SCOPED_TRACE(sim.path);
        const std::string log = dir.file("log");
        std::vector<std::string> args = sim.args;
        args.push_back("-log=" + log);
        testkit::Process program(sim.path, args);
        ASSERT_TRUE(program.waitForStdout(sim.ready, testkit::in(30))) << program.output();
        // Of the five shared words only the bare "silence" lacks its argument, so the third reply
        // must be the only "error:" and the other four "ok".
        program.writeInput("noise 3\nbadcheck\nsilence\nsilence 10\nhangup\n");
        EXPECT_TRUE(program.waitForStdout("ok[^\n]*\nok[^\n]*\nerror: [^\n]*\nok[^\n]*\nok[^\n]*\n",
                                          testkit::in(30)))
            << program.output();
        // The pattern is anchored at both ends, so the log holds these four lines and nothing
        // more. The refused "silence" leaves no line, and hangup is logged without the "fault"
        // prefix.
        EXPECT_TRUE(program.waitForFile(log,
                                        "^[0-9]+ fault noise 3\n[0-9]+ fault badcheck\n[0-9]+ "
                                        "fault silence 10\n[0-9]+ hangup\n$",
                                        testkit::in(30)));
        program.closeInput();
        EXPECT_EQ(program.waitForExit(testkit::in(30)), 0);
    }
}

TEST(SimPrograms, ExitOneWhenTheyCannotStart) {
    for (const Simulator& sim : simulators) {
        SCOPED_TRACE(sim.path);
        std::vector<std::string> args = sim.args;
        // The log folder does not exist, so the program must fail before its ready line. It exits
        // 1, names the path on stderr and prints nothing on stdout.
        args.push_back("-log=/nonexistent/folder/log");
        testkit::Process program(sim.path, args);
        EXPECT_EQ(program.waitForExit(testkit::in(30)), 1);
        EXPECT_TRUE(program.waitForStderr("cannot write /nonexistent/folder/log", testkit::in(30)));
        EXPECT_EQ(program.stdoutText(), "");
    }
}
