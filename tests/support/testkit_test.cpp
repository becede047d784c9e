// The sandbox that other tests rely on: a program sees the sandbox's folders in place of the
// machine's, and the machine's stay untouched.
#include "testkit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>

TEST(Sandbox, ProgramSeesTheSandboxFoldersOnly) {
    testkit::Sandbox sandbox;
    testkit::PtyPair pty;
    sandbox.writeFile(sandbox.etc() + "/probe.conf", "[s]\nk=v\n");
    sandbox.writeFile(sandbox.userConfig() + "/probe.conf", "user\n");
    sandbox.addById("usb-test-if00", pty.slavePath());
    const std::string marker = "testkit-marker-" + std::to_string(::getpid());

    testkit::Process shell(sandbox, "/bin/sh",
                           {"-c", "cat /etc/valdrimo/probe.conf /home/valdrimo/.config/probe.conf; "
                                  "ls /dev/serial/by-id; echo logged > /var/log/" +
                                      marker + "; echo temp > /tmp/" + marker +
                                      "; pwd; echo err >&2"},
                           {{"PROBE_ENV=1"}, sandbox.root()});
    EXPECT_EQ(shell.waitForExit(testkit::in(30)), 0);
    ASSERT_TRUE(shell.waitForOutputClosed(testkit::in(30)));
    EXPECT_EQ(shell.stdoutText(), "[s]\nk=v\nuser\nusb-test-if00\n" + sandbox.root() + "\n");
    EXPECT_EQ(shell.stderrText(), "err\n");
    EXPECT_EQ(sandbox.readFile(sandbox.log() + "/" + marker), "logged\n");
    EXPECT_EQ(sandbox.readFile(sandbox.tmp() + "/" + marker), "temp\n");
    EXPECT_FALSE(testkit::fileExists("/var/log/" + marker));
    EXPECT_FALSE(testkit::fileExists("/tmp/" + marker));
}

// A checkout may lie below a folder the sandbox binds over, such as /tmp: its programs, binaries
// and scripts alike, still start.
TEST(Sandbox, StartsProgramsThatLieBelowTheFoldersItCovers) {
    char folder[] = "/tmp/testkit-programs-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const struct Removed {
        std::string path;
        ~Removed() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removed{folder};
    const std::string script = std::string(folder) + "/script";
    const std::string binary = std::string(folder) + "/echo";
    testkit::writeFile(script, "#!/bin/sh\necho \"$@\"\n");
    std::filesystem::copy_file("/bin/echo", binary);
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);

    testkit::Sandbox sandbox;
    for (const std::string& program : {script, binary}) {
        testkit::Process p(sandbox, program, {"started"});
        EXPECT_EQ(p.waitForExit(testkit::in(30)), 0) << program;
        ASSERT_TRUE(p.waitForOutputClosed(testkit::in(30)));
        EXPECT_EQ(p.output(), "started\n") << program;
    }
}

TEST(Process, ReportsSignalsStartFailuresAndDeadlines) {
    testkit::Process sleeper("/bin/sh", {"-c", "echo up; exec sleep 600"});
    ASSERT_TRUE(sleeper.waitForOutput("^up$", testkit::in(30)));
    EXPECT_FALSE(sleeper.waitForExit(testkit::in(std::chrono::milliseconds(20))).has_value());
    EXPECT_FALSE(sleeper.waitForOutput("never", testkit::in(std::chrono::milliseconds(20))));
    sleeper.signal(SIGTERM);
    EXPECT_EQ(sleeper.waitForExit(testkit::in(30)), -SIGTERM);

    EXPECT_THROW(testkit::Process("/nonexistent/program", {}), std::runtime_error);
}

// Stand-ins for the bus server: the port counts only once its line is complete.
TEST(BusServer, TakesThePortFromAWholeListeningLine) {
    testkit::TempDir dir;
    const struct {
        const char* said;
        int port;
    } rows[] = {
        {"echo \"$1\"; echo listening on 127.0.0.1:4242; exec sleep 600", 4242},
        {"printf 'listening on 127.0.0.1:42'; exec sleep 600", -1}, // the rest never comes
        {"exit 0", -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.said);
        const std::string program = dir.file("server");
        testkit::writeFile(program, std::string("#!/bin/sh\n") + row.said + "\n");
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
        testkit::BusServer server(program, 0, testkit::in(row.port > 0 ? 30 : 1));
        EXPECT_EQ(server.listening(), row.port > 0);
        EXPECT_EQ(server.port(), row.port);
        if (row.port > 0) {
            EXPECT_EQ(server.address(), "127.0.0.1:4242");
            EXPECT_TRUE(
                server.process().waitForStdout("^-listen=127\\.0\\.0\\.1:0\n", testkit::in(30)));
            server.kill();
            EXPECT_EQ(server.process().waitForExit(testkit::in(30)), -SIGKILL);
        }
    }
}
