// padpilot as a process: a FIFO in the sandbox's /dev/input stands in for the joystick, the bus
// server is real, and a bus client in the test listens to the drive commands and sends the
// bumper.

#include "FakeJoystick.h"
#include "frozenfs.h"
#include "qtkit.h"
#include "testkit.h"

#include "zel/valdrimo/rpc/Client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <regex>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

using Client = zel::valdrimo::rpc::Client;

struct Command {
    float vx, vy, omega;
    bool isZero() const { return vx == 0 && vy == 0 && omega == 0; }
    bool operator==(const Command& o) const { return vx == o.vx && vy == o.vy && omega == o.omega; }
};

using testkit::spinUntil;

// Listens to omnidrive and to who listens to the bumper; publishes the bumper.
class Peer {
public:
    explicit Peer(const std::string& address) {
        testkit::application("padpilottest");
        m_client.setAddress(QString::fromStdString(address));
        QObject::connect(&m_client, &Client::omnidrive_changed,
                         [this](float vx, float vy, float omega, const zel::rpc::ClientInfo&) {
                             commands.push_back({vx, vy, omega});
                         });
        QObject::connect(
            &m_client, &Client::omnidrive_info_changed,
            [this](const zel::rpc::ClientInfoSet& set) { omnidriveListeners = set.size(); });
        QObject::connect(
            &m_client, &Client::bumper_info_changed,
            [this](const zel::rpc::ClientInfoSet& set) { bumperListeners = set.size(); });
        m_client.set_zel_valdrimo_rpc_omnidrive_enabled(true);
        m_client.set_zel_valdrimo_rpc_omnidrive_info_enabled(true);
        m_client.set_zel_valdrimo_rpc_bumper_info_enabled(true);
        m_client.connectToServer(2000);
    }
    // Connected, and the server has the subscription to omnidrive.
    bool ready() {
        return spinUntil([this] { return m_client.isConnected() && omnidriveListeners > 0; });
    }
    void setBumper(bool hit) { m_client.set_bumper(hit); }
    // Waits until the commands since `from` satisfy the condition.
    bool waitCommands(const std::function<bool(const std::vector<Command>&)>& done,
                      std::size_t from = 0) {
        return spinUntil([&] {
            return done(
                std::vector<Command>(commands.begin() + static_cast<long>(from), commands.end()));
        });
    }

    std::vector<Command> commands;
    std::size_t omnidriveListeners = 0;
    std::size_t bumperListeners = 0;

private:
    Client m_client;
};

// Runs of equal commands: {command, how many in a row}.
std::vector<std::pair<Command, int>> runs(const std::vector<Command>& commands) {
    std::vector<std::pair<Command, int>> out;
    for (const Command& c : commands) {
        if (!out.empty() && out.back().first == c)
            ++out.back().second;
        else
            out.push_back({c, 1});
    }
    return out;
}

int countLines(const std::string& text, const std::string& line) {
    int n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        if (at == 0 || text[at - 1] == '\n')
            ++n;
    return n;
}

// A bus server, the peer, a joystick at /dev/input/js0 and padpilot driving with them.
struct Driving {
    Driving(const testkit::Sandbox& sandbox, std::vector<std::string> args,
            testkit::ProcessOptions options = {})
        : stick(sandbox.input() + "/js0") {
        args.push_back("--hostname=" + server.address());
        process = std::make_unique<testkit::Process>(sandbox, PADPILOT_PATH, args, options);
    }
    // padpilot is connected and listens to the bumper; the peer listens to the drive commands.
    bool ready() {
        return server.listening() && peer.ready() &&
               process->waitForStdout("Connected\\.\n", testkit::in(60)) &&
               spinUntil([&] { return peer.bumperListeners > 0; });
    }

    testkit::BusServer server{BUSSERVER_PATH};
    Peer peer{server.address()};
    FakeJoystick stick;
    std::unique_ptr<testkit::Process> process;
};

class PadpilotTest : public ::testing::Test {
protected:
    testkit::Sandbox sandbox;
};

TEST_F(PadpilotTest, StartErrors) {
    struct Case {
        const char* name;
        std::vector<std::string> joysticks; // FIFOs to make under /dev/input
        std::vector<std::string> args;
        int code;
        std::string stdoutRegex, stderrRegex;
    };
    const std::string help = "^padpilot \\[OPTIONS\\]\noptions:\n--hostname=ipaddress     : set "
                             "host to connect to\n(.*\n){2}-help \\| --help \\| -h \\| /\\? : "
                             "print this help page\n$";
    const Case cases[] = {
        {"no joystick", {}, {}, 1, "^$", "^Joystick error: No joysticks available\n$"},
        {"a device that is not in the list",
         {"js0"},
         {"--device=/dev/input/js2"},
         1,
         "^Found joysticks\n/dev/input/js0\nDevice /dev/input/js2 is not in the list of "
         "available joysticks\n$",
         "^$"},
        {"--hostname without a value", {"js0"}, {"--hostname"}, 1, help, "^$"},
        {"--device without a value", {"js0"}, {"-v", "--device"}, 1, help, "^$"},
        {"an unknown word", {"js0"}, {"--help", "--device"}, 0, help, "^$"},
        {"an address the robot API refuses",
         {"js0"},
         {"--hostname=127.0.0.1:99999"},
         1,
         "Connecting to joystick /dev/input/js0\nConnecting to \\.\\.\\.127\\.0\\.0\\.1:99999\n$",
         "^Com Error: .+\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::Sandbox box;
        std::vector<std::unique_ptr<FakeJoystick>> devices;
        for (const auto& name : c.joysticks)
            devices.push_back(std::make_unique<FakeJoystick>(box.input() + "/" + name));
        testkit::Process p(box, PADPILOT_PATH, c.args);
        EXPECT_EQ(p.waitForExit(testkit::in(60)), c.code);
        EXPECT_TRUE(std::regex_search(p.stdoutText(), std::regex(c.stdoutRegex))) << p.stdoutText();
        EXPECT_TRUE(std::regex_search(p.stderrText(), std::regex(c.stderrRegex))) << p.stderrText();
    }
}

TEST_F(PadpilotTest, DeviceThatCannotBeOpened) {
    // A socket exists (so it is listed) but cannot be opened.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string path = sandbox.input() + "/js0";
    ASSERT_LT(path.size(), sizeof address.sun_path);
    ::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    testkit::Process p(sandbox, PADPILOT_PATH, {});
    EXPECT_EQ(p.waitForExit(testkit::in(60)), 1);
    EXPECT_EQ(p.stdoutText(),
              "Found joysticks\n/dev/input/js0\nConnecting to joystick /dev/input/js0\n");
    EXPECT_EQ(p.stderrText(), "Joystick error: Unable to open device.\n");
    ::close(fd);
}

TEST_F(PadpilotTest, FirstJoystickFoundIsTaken) {
    FakeJoystick js1(sandbox.input() + "/js1");
    FakeJoystick js3(sandbox.input() + "/js3");
    testkit::Process p(sandbox, PADPILOT_PATH, {"--hostname=127.0.0.1:1"});
    ASSERT_TRUE(p.waitForStdout("Connecting to \\.\\.\\.127\\.0\\.0\\.1:1\n", testkit::in(60)))
        << p.output();
    EXPECT_EQ(p.stdoutText().rfind("Found joysticks\n/dev/input/js1\n/dev/input/js3\n"
                                   "Connecting to joystick /dev/input/js1\n",
                                   0),
              0u)
        << p.stdoutText();
    p.signal(SIGINT);
    EXPECT_EQ(p.waitForExit(testkit::in(60)), 0);
}

// Stick forward, release, sideways, bumper, release of the bumper, SIGINT: what reaches the bus.
TEST_F(PadpilotTest, DrivesWithTheStick) {
    Driving rig(sandbox, {"-v"});
    ASSERT_TRUE(rig.ready()) << rig.process->output();
    Peer& peer = rig.peer;
    FakeJoystick& stick = rig.stick;
    testkit::Process& p = *rig.process;

    const Command forward{0.4f, 0, 0};
    const Command left{0, 0.15f, 0}; // axis 0 at -500
    const Command zero{0, 0, 0};
    // Idle cycles (nothing sent) print the zero command without "Idle" after it: waits for two
    // of them after the last "Idle" of the output that follows `from`.
    const auto idleAgain = [&](std::size_t from) {
        return spinUntil([&] {
            const std::string out = p.stdoutText().substr(from);
            const std::size_t last = out.rfind("Idle\n");
            return last != std::string::npos && countLines(out.substr(last), "0 0 0\n") >= 2;
        });
    };

    // Held forward: one record, then nothing; sent every cycle.
    stick.axis(1, -32768);
    ASSERT_TRUE(peer.waitCommands([](const auto& c) { return c.size() >= 5; })) << p.output();
    for (const Command& c : peer.commands)
        EXPECT_EQ(c, forward);

    // Released: ten zero commands, then nothing while the stick rests.
    stick.axis(1, 0);
    ASSERT_TRUE(idleAgain(0)) << p.output();
    // Sideways: the next command after the zeros.
    stick.axis(0, -16384);
    const std::size_t beforeLeft = peer.commands.size();
    ASSERT_TRUE(peer.waitCommands([](const auto& c) { return c.size() >= 3; }, beforeLeft));

    // Bumper contact with the stick still held: zero commands, then nothing.
    const std::size_t beforeBumper = p.stdoutText().size();
    peer.setBumper(true);
    ASSERT_TRUE(p.waitForStdout("Bumper has contact\n", testkit::in(60))) << p.output();
    ASSERT_TRUE(idleAgain(beforeBumper)) << p.output();
    peer.setBumper(false);
    ASSERT_TRUE(p.waitForStdout("Bumper has no contact\n", testkit::in(60))) << p.output();
    const std::size_t afterBumper = peer.commands.size();
    ASSERT_TRUE(peer.waitCommands([](const auto& c) { return c.size() >= 3; }, afterBumper));

    // SIGINT: the loop ends with a zero command.
    p.signal(SIGINT);
    ASSERT_EQ(p.waitForExit(testkit::in(60)), 0) << p.output();
    ASSERT_TRUE(peer.waitCommands([&](const auto& c) { return !c.empty() && c.back().isZero(); },
                                  afterBumper));

    const auto seen = runs(peer.commands);
    ASSERT_EQ(seen.size(), 6u) << p.output();
    EXPECT_EQ(seen[0].first, forward);
    EXPECT_EQ(seen[1].first, zero);
    EXPECT_EQ(seen[1].second, 10);
    EXPECT_EQ(seen[2].first, left);
    EXPECT_EQ(seen[3].first, zero);
    EXPECT_EQ(seen[3].second, 10);
    EXPECT_EQ(seen[4].first, left);
    EXPECT_EQ(seen[5].first, zero);
    EXPECT_EQ(seen[5].second, 1);
    // Every cycle that printed a deflection sent it, but the first after each idle spell.
    const std::string out = p.stdoutText();
    EXPECT_EQ(seen[0].second, countLines(out, "0.4 0 0\n") - 1);
    EXPECT_EQ(seen[2].second + seen[4].second, countLines(out, "0 0.15 0\n") - 2);
}

// A joystick whose source closes (end of file) while the stick is held at full speed is a
// disconnection: the loop ends with a zero command and exit code 0, the old speed is not sent
// on.
TEST_F(PadpilotTest, JoystickAtEndOfFileStopsTheRobot) {
    Driving rig(sandbox, {});
    ASSERT_TRUE(rig.ready()) << rig.process->output();
    Peer& peer = rig.peer;
    testkit::Process& p = *rig.process;
    rig.stick.axis(1, -32768);
    ASSERT_TRUE(peer.waitCommands([](const auto& c) { return c.size() >= 2; })) << p.output();

    rig.stick.closeWriter();
    ASSERT_EQ(p.waitForExit(testkit::in(60)), 0) << p.output();
    EXPECT_EQ(countLines(p.stdoutText(), "Joystick disconnected\n"), 1) << p.stdoutText();
    ASSERT_TRUE(peer.waitCommands([](const auto& c) { return !c.empty() && c.back().isZero(); }))
        << p.output();
    const auto seen = runs(peer.commands);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, (Command{0.4f, 0, 0}));
    EXPECT_EQ(seen[1].second, 1);
}

// The robot API brings its own Qt machinery along; none of its complaints reach the operator's
// console, in verbose mode neither.
TEST_F(PadpilotTest, VerboseOutputIsPadpilotsOwn) {
    Driving rig(sandbox, {"-v"});
    ASSERT_TRUE(rig.ready()) << rig.process->output();
    testkit::Process& p = *rig.process;
    rig.stick.axis(3, 32767);
    ASSERT_TRUE(rig.peer.waitCommands([](const auto& c) { return c.size() >= 2; })) << p.output();
    p.signal(SIGINT);
    ASSERT_EQ(p.waitForExit(testkit::in(60)), 0) << p.output();
    EXPECT_EQ(p.stderrText(), "");
    EXPECT_EQ(p.stdoutText().find("QApplication"), std::string::npos) << p.stdoutText();
    EXPECT_EQ(p.stdoutText().find("WARNING"), std::string::npos) << p.stdoutText();
}

// SIGTERM ends padpilot at once: no zero command follows the last motion command.
TEST_F(PadpilotTest, SigtermSendsNoLastCommand) {
    Driving rig(sandbox, {});
    ASSERT_TRUE(rig.ready()) << rig.process->output();
    Peer& peer = rig.peer;
    testkit::Process& p = *rig.process;
    rig.stick.axis(3, 32767);
    ASSERT_TRUE(peer.waitCommands([](const auto& c) { return c.size() >= 2; }));
    p.signal(SIGTERM);
    ASSERT_EQ(p.waitForExit(testkit::in(60)), -SIGTERM);

    // A marker from another client, after padpilot is gone, is the next command seen.
    Client other;
    other.setAddress(QString::fromStdString(rig.server.address()));
    other.connectToServer(2000);
    ASSERT_TRUE(spinUntil([&] { return other.isConnected(); }));
    other.set_omnidrive(9, 9, 9);
    ASSERT_TRUE(peer.waitCommands([](const auto& c) { return !c.empty() && c.back().vx == 9; }));
    const auto seen = runs(peer.commands);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FLOAT_EQ(seen[0].first.omega, -0.799f);
}

// padpilot's console sent to a file on a filesystem that stops taking writes, the stick held:
// the drive commands go on every cycle, and SIGTERM still ends padpilot (its console's writer
// may sit in the kernel until the filesystem thaws; the loop never does).
TEST_F(PadpilotTest, DrivesOnAndEndsOnSigtermWithAFrozenConsole) {
    const std::string why = testkit::FrozenFilesystem::unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    testkit::FrozenFilesystem filesystem;
    ASSERT_EQ(filesystem.mountPrivatelyAt(sandbox.root(), sandbox.log()), "");
    Driving rig(sandbox, {"-v"},
                testkit::FrozenFilesystem::outputTo(sandbox.log() + "/padpilot.out"));
    testkit::ThawFirst thawFirst{filesystem};
    ASSERT_TRUE(rig.server.listening() && rig.peer.ready() &&
                spinUntil([&] { return rig.peer.bumperListeners > 0; }));
    ASSERT_TRUE(filesystem.freeze());

    // Every cycle prints its command (-v) into the frozen file, and sends it.
    rig.stick.axis(1, -32768);
    ASSERT_TRUE(rig.peer.waitCommands([](const auto& c) { return c.size() >= 50; }));
    for (const Command& c : rig.peer.commands)
        EXPECT_EQ(c, (Command{0.4f, 0, 0}));

    const pid_t pid = rig.process->pid();
    rig.process->signal(SIGTERM);
    EXPECT_TRUE(testkit::waitUntilEnded(pid, testkit::in(10)))
        << "it did not end on SIGTERM: state " << testkit::processState(pid);
    filesystem.thaw();
    EXPECT_EQ(rig.process->waitForExit(testkit::in(30)), -SIGTERM);
}

} // namespace
