// The signal bridge in a real process (the probe program, run in a sandbox so that its log file
// lands in the sandbox's /var/log).
#include "testkit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace {

const char* const logFile = "/supportprobe";

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Sends the n-th "ping" and returns the wake-up count of its pong.
long ping(testkit::Process& probe, int n) {
    EXPECT_TRUE(probe.writeInput("ping\n"));
    const std::string pong = "pong " + std::to_string(n) + " ";
    EXPECT_TRUE(probe.waitForStdout(pong + "\\d+", testkit::in(30)));
    const std::string out = probe.stdoutText();
    const size_t at = out.find(pong);
    return at == std::string::npos ? -1 : std::stol(out.substr(at + pong.size()));
}

} // namespace

TEST(SignalBridge, EachSignalEndsTheEventLoopWithItsLogLine) {
    const struct {
        int sig;
        const char* text;
    } rows[] = {
        {SIGTERM, "SIGTERM received"}, {SIGINT, "SIGINT received"}, {SIGHUP, "SIGHUP received"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        testkit::Sandbox sandbox;
        testkit::Process probe(sandbox, SUPPORTPROBE_PATH, {"-v"});
        ASSERT_TRUE(probe.waitForStdout("ready", testkit::in(30)));
        probe.signal(row.sig);
        EXPECT_EQ(probe.waitForExit(testkit::in(30)), 0);
        EXPECT_TRUE(probe.waitForStdout(row.text, testkit::in(30)));
        const std::string file = sandbox.readFile(sandbox.log() + logFile);
        EXPECT_NE(file.find(row.text), std::string::npos) << file;
        EXPECT_TRUE(std::regex_search(file, std::regex("\\| supportprobe stopped\n$"))) << file;
    }
}

TEST(SignalBridge, EachKindIsReportedOnceAndTheLoopStaysQuiet) {
    testkit::Sandbox sandbox;
    testkit::Process probe(sandbox, SUPPORTPROBE_PATH, {"-stay"});
    ASSERT_TRUE(probe.waitForStdout("ready", testkit::in(30)));

    probe.signal(SIGTERM);
    ASSERT_TRUE(probe.waitForStdout("SIGTERM received", testkit::in(30)));
    probe.signal(SIGTERM);
    probe.signal(SIGHUP);
    ASSERT_TRUE(probe.waitForStdout("SIGHUP received", testkit::in(30)));
    probe.signal(SIGTERM);
    probe.signal(SIGHUP);
    probe.signal(SIGINT);
    ASSERT_TRUE(probe.waitForStdout("SIGINT received", testkit::in(30)));

    // Two round trips through the event loop: every byte the signals wrote has been seen.
    const long before = ping(probe, 1);
    long after = ping(probe, 2);
    for (int n = 3; n <= 12; ++n)
        after = ping(probe, n);

    const std::string out = probe.stdoutText();
    EXPECT_EQ(count(out, "SIGTERM received"), 1) << out;
    EXPECT_EQ(count(out, "SIGHUP received"), 1) << out;
    EXPECT_EQ(count(out, "SIGINT received"), 1) << out;
    // A notifier left with unread data wakes the loop without end; a quiet loop wakes a few
    // times per command.
    EXPECT_LT(after - before, 100) << "the event loop spins";
    EXPECT_FALSE(probe.waitForExit(testkit::in(std::chrono::milliseconds(0))).has_value());

    ASSERT_TRUE(probe.writeInput("quit\n"));
    EXPECT_EQ(probe.waitForExit(testkit::in(30)), 0);
}
