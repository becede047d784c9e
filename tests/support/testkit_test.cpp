// The sandbox that other tests rely on: a program sees the sandbox's folders in place of the
// machine's, and the machine's stay untouched.
#include "testkit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
            EXPECT_TRUE(server.process().waitForStdout("^-listen=127\\.0\\.0\\.1:[0-9]+\n",
                                                       testkit::in(30)));
            server.kill();
            EXPECT_EQ(server.process().waitForExit(testkit::in(30)), -SIGKILL);
        }
    }
}

namespace {
// A loopback TCP socket bound to the port, with SO_REUSEADDR as a program's listener sets it or
// without; -1 when the bind fails.
int boundTo(int port, bool reuse) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (reuse)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

// A held port refuses connections and keeps every other bind out, a test's pick among them; a
// listener that sets SO_REUSEADDR gets it, and gets it again after it closed, while the port
// stays held in between.
TEST(HeldPort, RefusesConnectionsAndLetsAListenerInAgainAndAgain) {
    testkit::HeldPort hold;
    ASSERT_TRUE(hold.held());
    std::string why;
    EXPECT_EQ(testkit::connectTcp("127.0.0.1", hold.port(), nullptr, &why), -1);
    EXPECT_NE(why.find("refused"), std::string::npos) << why;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(boundTo(hold.port(), false), -1) << "a pick of the port while it is held";
        const int listener = boundTo(hold.port(), true);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        EXPECT_EQ(boundTo(hold.port(), true), -1) << "a second listener";
        const int client = testkit::connectTcp("127.0.0.1", hold.port());
        EXPECT_GE(client, 0);
        const int accepted = ::accept(listener, nullptr, nullptr);
        EXPECT_GE(accepted, 0);
        for (const int fd : {accepted, client, listener})
            ::close(fd);
    }
    testkit::HeldPort beside(hold.port());
    EXPECT_TRUE(beside.held());
}

// A server that reports its port taken (a program bound it regardless of the hold) is started
// again on another held port.
TEST(BusServer, StartsAgainOnAnotherPortWhileItsPortIsTaken) {
    testkit::TempDir dir;
    const std::string program = dir.file("server");
    testkit::writeFile(program, "#!/bin/sh\n"
                                "if [ ! -e " +
                                    dir.file("taken") +
                                    " ]; then\n"
                                    "  : > " +
                                    dir.file("taken") +
                                    "\n"
                                    "  echo \"cannot listen on ${1#-listen=}: The bound address is "
                                    "already in use\" >&2; exit 1\n"
                                    "fi\n"
                                    "echo \"listening on ${1#-listen=}\"; exec sleep 600\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    testkit::BusServer server(program);
    ASSERT_TRUE(server.listening()) << server.process().output();
    EXPECT_TRUE(testkit::fileExists(dir.file("taken")));
    EXPECT_GE(server.port(), 20000);
}
