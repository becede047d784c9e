// Whatever stalls or ends drivecore, the wheels stop: the watchdog's zero reaches the board on
// time while the log or the board holds things up, and the program's end sends zero to every
// motor.
#include "Rig.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "zel/rpc/Wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace drivecoretest {
namespace {

using Frame = sim::ioboard::SimBoard::Frame;
using sim::ioboard::SimBoard;
using namespace std::chrono_literals;

// How soon the zeros follow a frame that the stop caught between its check and its write.
constexpr int64_t kCorrectedWithinUsec = 5000;

bool allStopped(const Frame& f) {
    const Setpoints s = setpointsOf(f);
    return s.rpm[0] == 0 && s.rpm[1] == 0 && s.rpm[2] == 0 && s.rpm[3] == 0;
}

// The set-points of the last frame that carried any.
Setpoints lastSetpoints(const Rig& rig) {
    const QList<Frame> frames = rig.framesFrom(0);
    for (int i = frames.size() - 1; i >= 0; --i) {
        const Setpoints s = setpointsOf(frames[i]);
        if (s.any())
            return s;
    }
    return {};
}

// Publishes motor3_setpoint 500 back to back on a bare connection to the bus as fast as the
// server takes it, until stop is set: an unthrottled flood of another client.
void floodMotorThree(const std::string& address, const std::atomic<bool>& stop) {
    QByteArray payload;
    QDataStream(&payload, QIODevice::WriteOnly) << 500.0f;
    QByteArray batch;
    for (int i = 0; i < 256; ++i)
        batch += zel::rpc::wire::encodePublish(QStringLiteral("motor3_setpoint"), payload);
    const auto colon = address.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "the flood did not connect";
        if (fd >= 0)
            ::close(fd);
        return;
    }
    const timeval wait{0, 100000}; // so that the flood notices the end
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    while (!stop.load())
        ::send(fd, batch.constData(), size_t(batch.size()), MSG_NOSIGNAL);
    ::close(fd);
}

// What another client floods drivecore with in a row of the stall table.
enum class Flood {
    None,
    // Every board request 50 times a second: the frames grew past one piece of the link, which
    // waits 100 ms after each piece, and the stop came 526 to 706 ms after the last command.
    Requests,
    // start_motor_debug with ever new numbers, 10,000 a second: each waited under a key of its
    // own, filled the 48 keys, and the outputs and relays the driving client set once a second
    // were lost, its last state too.
    DebugNumbers,
    // Another process publishes a motor's set-point as fast as the bus takes it while the first
    // drives and then sends a stop: the stop waited behind the flood's backlog on its way to
    // drivecore, 79 to 396 ms. The row's limit is from the stop's sending to the wheels' zero:
    // the 60 ms the flood may cost, with room for a loaded machine.
    StopBehind,
};

TEST(DrivecoreStops, WatchdogZeroIsOnTimeWhateverHoldsTheLoopUp) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool stdoutUnread;
        const char* board; // board command once drivecore ticks
        bool fifoLog;      // the log file replaced by a FIFO once drivecore ticks
        int64_t limitUs;   // from the last command to the zero on the board
        // Another client floods while the first drives and after.
        Flood flood = Flood::None;
    } cases[] = {
        // A stalled log held the loop up for good: the zero never came.
        {"-vvv, stdout a pipe nobody reads", {"-vvv"}, true, nullptr, false, 2000000},
        {"log file replaced by a FIFO", {}, false, nullptr, true, 2000000},
        // A late board made it come 720 to 950 ms after the last command; one 20 ms tick after
        // the 500 ms deadline is the aim, with room for the bus's delivery on a loaded machine.
        {"board answers 150 ms late", {}, false, "slow 150", false, 700000},
        {"board answers 400 ms late", {}, false, "slow 400", false, 700000},
        {"another client floods every board request",
         {},
         false,
         nullptr,
         false,
         540000,
         Flood::Requests},
        {"another client floods new debug numbers",
         {},
         false,
         nullptr,
         false,
         540000,
         Flood::DebugNumbers},
        {"a stop behind an unthrottled flood",
         {},
         false,
         nullptr,
         false,
         300000,
         Flood::StopBehind},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The test's side runs real-time below drivecore, so that the board's time stamps are
        // those of drivecore's frames on a loaded machine too (as root; otherwise as an ordinary
        // one). Made anew for each rig: resetOnFork() leaves ordinary what starts after it.
        RealTimeHarness harness;
        RigOptions options("", c.args, {}, false);
        options.process.stdoutUnread = c.stdoutUnread;
        options.prepare = [](const testkit::Sandbox&) { RealTimeHarness::resetOnFork(); };
        Rig rig(options);
        ASSERT_GE(rig.waitForFrame(0, isTick, testkit::in(60)), 0) << rig.drivecore->output();
        if (c.board)
            rig.boardCommand(QString::fromLatin1(c.board));
        if (c.fifoLog) {
            const std::string log = rig.sandbox.log() + "/drivecore";
            // drivecore may create its log again between the two calls: try until the FIFO
            // stands in its place.
            int made = -1;
            for (int i = 0; i < 1000 && made != 0; ++i) {
                ::unlink(log.c_str());
                made = ::mkfifo(log.c_str(), 0644);
            }
            ASSERT_EQ(made, 0) << std::strerror(errno);
        }

        if (c.flood == Flood::StopBehind) {
            std::atomic<bool> over{false};
            std::thread flood(floodMotorThree, rig.bus->address(), std::cref(over));
            const auto wheelsStopped = [](const Frame& f) {
                const Setpoints s = setpointsOf(f);
                return s.rpm[0] == 0 && s.rpm[1] == 0 && s.rpm[2] == 0;
            };
            const auto wheelsTurn = [](const Frame& f) {
                const Setpoints s = setpointsOf(f);
                return s.rpm[0] > 0 || s.rpm[1] > 0 || s.rpm[2] > 0 || s.rpm[0] < -1 ||
                       s.rpm[1] < -1 || s.rpm[2] < -1;
            };
            pauseUntil(SimBoard::nowUsec() + 300000);
            for (int round = 0; round < 5; ++round) {
                SCOPED_TRACE(round);
                const int from = rig.frameCount();
                for (int k = 0; k < 6; ++k) {
                    rig.peer->client().set_omnidrive(0.3f, 0, 0);
                    pauseUntil(SimBoard::nowUsec() + 50000);
                }
                EXPECT_GE(rig.waitForFrame(from, wheelsTurn, testkit::in(10)), 0) << "no drive";
                rig.peer->client().set_motor_setpoints(0, 0, 0);
                const int64_t stopSent = SimBoard::nowUsec();
                const int stop = rig.waitForFrame(
                    from, [&](const Frame& f) { return f.usec > stopSent && wheelsStopped(f); },
                    testkit::in(10));
                if (stop < 0) {
                    ADD_FAILURE() << "no zero reached the board";
                    break;
                }
                EXPECT_LT(rig.board.frames().at(stop).usec - stopSent, c.limitUs);
                pauseUntil(SimBoard::nowUsec() + 200000);
                for (const Frame& f : rig.framesFrom(stop))
                    EXPECT_FALSE(wheelsTurn(f))
                        << "driven after the stop: " << qPrintable(f.summary);
            }
            over = true;
            flood.join();
            rig.drivecore->signal(SIGTERM);
            EXPECT_EQ(rig.drivecore->waitForExit(testkit::in(30)), 0);
            continue;
        }

        std::unique_ptr<BusPeer> flooder;
        int round = 0;
        // DebugNumbers: the driving client's output and relay states, one a second (state k:
        // outputs k % 4, relays k % 2, so that each request changes both), and what the board
        // showed of them, each change once.
        int states = 0;
        int64_t nextState = 0;
        std::vector<int> outputsShown, relaysShown;
        const QRegularExpression shown(QStringLiteral("outputs (\\d+) relays (\\d+)"));
        const auto watchStates = [&] {
            if (SimBoard::nowUsec() >= nextState) {
                ++states;
                nextState = SimBoard::nowUsec() + 1000000;
                rig.peer->client().set_set_digital_output_array(
                    {(states % 4 & 1) != 0, (states % 4 & 2) != 0});
                rig.peer->client().set_set_relay_array({states % 2 != 0});
            }
            const QRegularExpressionMatch m = shown.match(rig.boardState());
            if (!m.hasMatch())
                return;
            const auto note = [](std::vector<int>* seen, int value) {
                if (seen->empty() || seen->back() != value)
                    seen->push_back(value);
            };
            note(&outputsShown, m.captured(1).toInt());
            note(&relaysShown, m.captured(2).toInt());
        };
        const auto floodUntil = [&](int64_t usec) {
            while (flooder && SimBoard::nowUsec() < usec) {
                if (c.flood == Flood::DebugNumbers) {
                    // Numbers of no motor, each new: 4 and up, 256 (motor 0 as a byte), below 0.
                    for (int i = 0; i < 200; ++i) {
                        ++round;
                        flooder->client().start_motor_debug(round % 3 == 0 ? -round : 3 + round);
                    }
                    flooder->client().start_motor_debug(256);
                    watchStates();
                } else {
                    requestEverything(flooder->client(), ++round);
                }
                pauseUntil(SimBoard::nowUsec() + 20000);
            }
        };
        if (c.flood != Flood::None) {
            flooder = std::make_unique<BusPeer>(rig.bus->address());
            ASSERT_TRUE(flooder->waitConnected(testkit::in(30)));
            floodUntil(SimBoard::nowUsec() + 300000);
        }

        const int from = rig.frameCount();
        int64_t lastCommand = 0;
        if (c.flood != Flood::None) {
            // Driving, a command every 100 ms, the requests in between.
            for (int64_t end = SimBoard::nowUsec() + 1500000; SimBoard::nowUsec() < end;) {
                rig.peer->client().set_omnidrive(0.3f, 0, 0);
                lastCommand = SimBoard::nowUsec();
                floodUntil(lastCommand + 100000);
            }
            floodUntil(lastCommand + 1000000);
        } else {
            lastCommand = rig.drive(0.3f, 0, 0, 1500);
        }
        const int stop = rig.waitForFrame(
            from, [&](const Frame& f) { return f.usec > lastCommand && allStopped(f); },
            testkit::in(10));
        if (stop < 0) {
            ADD_FAILURE() << "no zero reached the board";
            continue;
        }
        EXPECT_LT(rig.board.frames().at(stop).usec - lastCommand, c.limitUs);
        if (c.flood == Flood::DebugNumbers) {
            // Some more states under the flood, then the last must show.
            floodUntil(SimBoard::nowUsec() + 3000000);
            const int last = states;
            flooder.reset();
            EXPECT_TRUE(testkit::waitUntil(
                [&] {
                    watchStates();
                    return !outputsShown.empty() && outputsShown.back() == last % 4 &&
                           relaysShown.back() == last % 2;
                },
                testkit::in(10)));
            std::vector<int> outputsSent{0}, relaysSent{0}; // as the board started
            for (int k = 1; k <= last; ++k) {
                outputsSent.push_back(k % 4);
                relaysSent.push_back(k % 2);
            }
            EXPECT_GE(last, 5);
            EXPECT_EQ(outputsShown, outputsSent) << "every output request reached the board";
            EXPECT_EQ(relaysShown, relaysSent) << "every relay request reached the board";
        }
        if (c.flood == Flood::Requests) {
            const QList<Frame> frames = rig.framesFrom(from);
            int64_t lastDriving = 0;
            int biggest = 0;
            std::vector<int64_t> gaps;
            int64_t lastTick = 0;
            for (const Frame& f : frames) {
                biggest = std::max(biggest, frameLineSize(f));
                if (driving(f))
                    lastDriving = f.usec;
                if (isTick(f)) {
                    if (lastTick > 0)
                        gaps.push_back(f.usec - lastTick);
                    lastTick = f.usec;
                }
            }
            EXPECT_LE(lastDriving - lastCommand, 520000);
            // Each frame is one write: the link never pauses in the middle of one.
            EXPECT_LE(biggest, 128);
            // The ticks keep their 20 ms: the 100 ms pause made every gap about 100 ms. A loaded
            // machine may hold back a few ticks; most keep it.
            EXPECT_GE(gaps.size(), 50u) << "ticks in 2.8 s";
            std::sort(gaps.begin(), gaps.end());
            if (!gaps.empty()) {
                EXPECT_LE(gaps[gaps.size() * 9 / 10], 30000) << "ticks apart (90th percentile, us)";
            }
            // The requests came through, the latest of each key last.
            const QString latest = QStringLiteral("outputs %1 relays %2")
                                       .arg(floodOutputs(round))
                                       .arg(floodRelays(round));
            EXPECT_TRUE(testkit::waitUntil([&] { return rig.boardState().contains(latest); },
                                           testkit::in(10)))
                << qPrintable(rig.boardState()) << ", not " << qPrintable(latest);
        }

        rig.drivecore->signal(SIGTERM);
        EXPECT_EQ(rig.drivecore->waitForExit(testkit::in(30)), 0);
        if (c.flood == Flood::DebugNumbers) {
            const QString log =
                QString::fromUtf8(rig.sandbox.readFile(rig.sandbox.log() + "/drivecore").c_str());
            EXPECT_EQ(log.count(QStringLiteral("Ignoring motor debug of motor")), 1)
                << "one record for the flood";
            EXPECT_FALSE(log.contains(QStringLiteral("Board requests dropped")));
        }
    }
}

// Holds one thread of a process (a ptrace stop of that thread alone) from a helper process of its
// own, so that the stop's notices go to the helper and not to the test, the process's parent.
class ThreadHold {
public:
    explicit ThreadHold(pid_t tid) {
        int held[2], release[2];
        if (::pipe(held) != 0 || ::pipe(release) != 0)
            return;
        _helper = ::fork();
        if (_helper == 0) {
            ::close(held[0]);
            ::close(release[1]);
            int status = 0;
            char ok = ::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0 &&
                              ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 &&
                              ::waitpid(tid, &status, __WALL) == tid
                          ? 1
                          : 0;
            [[maybe_unused]] ssize_t n = ::write(held[1], &ok, 1);
            n = ::read(release[0], &ok, 1);
            ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
            ::_exit(0);
        }
        ::close(held[1]);
        ::close(release[0]);
        _release = release[1];
        pollfd p{held[0], POLLIN, 0};
        char ok = 0;
        _held = ::poll(&p, 1, 10000) == 1 && ::read(held[0], &ok, 1) == 1 && ok == 1;
        ::close(held[0]);
    }
    ~ThreadHold() {
        if (_release >= 0)
            ::close(_release);
        if (_helper > 0)
            ::waitpid(_helper, nullptr, 0);
    }
    bool held() const { return _held; }

private:
    pid_t _helper = -1;
    int _release = -1;
    bool _held = false;
};

// A stalled main thread (held here, as a long decode, a logger or a flood of other commands would
// hold it) never holds a client's stop (its three zeros) back: the wheels' set-points come on a
// connection of their own, read on a thread of their own, straight to the control thread. Through
// main the zero came only with the watchdog, 500 ms after the last moving command.
TEST(DrivecoreStops, AClientsStopPassesAStalledMainThread) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hold a thread of another process";
    Rig rig;
    auto& bus = rig.peer->client();
    rig.drive(0.3f, 0, 0, 600);
    bus.set_omnidrive(0.3f, 0, 0);
    pauseUntil(SimBoard::nowUsec() + 20000);
    {
        ThreadHold main(rig.drivecore->pid());
        ASSERT_TRUE(main.held());
        // A fresh moving command: the watchdog's zero cannot come within the bound below.
        bus.set_omnidrive(0.3f, 0, 0);
        pauseUntil(SimBoard::nowUsec() + 40000);
        const int from = rig.frameCount();
        bus.set_motor_setpoints(0, 0, 0);
        const int64_t stop = SimBoard::nowUsec();
        const int zero = rig.waitForFrame(
            from,
            [&](const Frame& f) {
                const Setpoints s = setpointsOf(f);
                return f.usec > stop && s.rpm[0] == 0 && s.rpm[1] == 0 && s.rpm[2] == 0;
            },
            testkit::in(10));
        ASSERT_GE(zero, 0);
        EXPECT_LT(rig.board.frames().at(zero).usec - stop, 250000)
            << "the stop waited for the main thread";
    }
    // Main goes on where it was held.
    rig.drive(0.3f, 0, 0, 300);
    rig.drivecore->signal(SIGTERM);
    EXPECT_EQ(rig.drivecore->waitForExit(testkit::in(30)), 0);
}

TEST(DrivecoreStops, EndingWhileTheWheelsTurnSendsZeroToEveryMotor) {
    const struct {
        const char* name;
        int signal;        // sent to drivecore; 0: none
        const char* board; // board command that makes drivecore give up
        int exitCode;
    } cases[] = {
        {"SIGTERM", SIGTERM, nullptr, 0},
        {"SIGINT", SIGINT, nullptr, 0},
        {"SIGHUP", SIGHUP, nullptr, 0},
        {"board falls silent", 0, "silence 120000", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.drive(0.3f, 0, 0, 600);
        ASSERT_NE(lastSetpoints(rig).rpm[0], 0);
        const int64_t end = sim::ioboard::SimBoard::nowUsec();
        if (c.signal)
            rig.drivecore->signal(c.signal);
        if (c.board)
            rig.boardCommand(QString::fromLatin1(c.board));

        // Commands keep coming until the end: the watchdog never stops the wheels here.
        std::optional<int> code;
        spinUntil(
            [&] {
                rig.peer->client().set_omnidrive(0.3f, 0, 0);
                code = rig.drivecore->waitForExit(testkit::in(100ms));
                return code.has_value();
            },
            testkit::in(60));
        EXPECT_EQ(code, c.exitCode) << rig.drivecore->output();

        const int zero = rig.waitForFrame(
            0, [&](const Frame& f) { return f.usec > end && allStopped(f); }, testkit::in(10));
        if (zero < 0) {
            ADD_FAILURE() << "the wheels kept their speed";
            continue;
        }
        const Setpoints last = lastSetpoints(rig);
        EXPECT_TRUE(last.rpm[0] == 0 && last.rpm[1] == 0 && last.rpm[2] == 0 && last.rpm[3] == 0);
    }
}

// A hung board that stops reading its line without hanging up: the line fills and a write would
// wait for good, holding the 20 ms tick, the watchdog and the signals. The write fails after a
// short bound instead, the link closes and drivecore gives up (exit code 1), or ends on SIGTERM.
TEST(DrivecoreStops, ABoardThatStopsReadingItsLineHoldsNothingUp) {
    const struct {
        const char* name;
        int signal; // sent once the board stalled; 0: none
    } cases[] = {
        {"gives up", 0},
        {"SIGTERM", SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.drive(0.3f, 0, 0, 300);
        ASSERT_EQ(rig.boardCommand(QStringLiteral("stall")), QStringLiteral("ok"));
        if (c.signal)
            rig.drivecore->signal(c.signal);
        const std::optional<int> code = rig.drivecore->waitForExit(testkit::in(30));
        ASSERT_TRUE(code.has_value()) << "drivecore hangs";
        if (!c.signal) {
            EXPECT_EQ(code, 1) << rig.drivecore->output();
            EXPECT_TRUE(testkit::waitForFile(rig.sandbox.log() + "/drivecore",
                                             "Error writing to serial port", testkit::in(10)))
                << rig.sandbox.readFile(rig.sandbox.log() + "/drivecore");
        } else {
            // The signal or the failed write, whichever drivecore met first, ended it.
            EXPECT_TRUE(code == 0 || code == 1) << rig.drivecore->output();
        }
    }
}

// drivecore or the bus server stopped, or the link of a client on another host down, while the
// wheels turn, the client going on through the first half of the hold: no set-point other than
// zero reaches the board later than 520 ms after the last command was sent. Commands that waited
// through the hold are as old as they are: the bus carries each value's send time. For a client on
// another host that is the time its command reached the server's host, or, where its library
// learned the server's clock, its publish call: a command that waited in the client's own queue
// behind a large value, or on its broken link, counts from its sending too. A tick that the stop
// caught between its decision and its write sends zeros right behind the frame it decided before
// the stall (no program can take back a write the kernel resumes after SIGCONT).
TEST(DrivecoreStops, NoSetpointOutlivesTheLastCommandWhicheverProcessStalls) {
    enum class Hold { Drivecore, Server, Link }; // stopped, or the remote client's link down
    // The test's own client on this host; a client on another host on a bare connection, as
    // one that knows nothing of the server's clock; or one through the client library.
    enum class Sender { Local, Bare, Library };
    constexpr int MB = 1024 * 1024;
    const struct {
        const char* name;
        Hold hold;
        int stallMs;
        Sender sender = Sender::Local;
        int queuedBehind = 0; // bytes of another topic the client sends as the hold begins
    } cases[] = {
        {"drivecore stopped 300 ms", Hold::Drivecore, 300},
        {"drivecore stopped 600 ms", Hold::Drivecore, 600},
        {"drivecore stopped 2 s", Hold::Drivecore, 2000},
        {"bus server stopped 300 ms", Hold::Server, 300},
        {"bus server stopped 600 ms", Hold::Server, 600},
        {"bus server stopped 2 s", Hold::Server, 2000},
        {"bus server stopped 2 s, client on another host", Hold::Server, 2000, Sender::Bare},
        {"bus server stopped 2 s, commands queued in a client on another host behind 1 MB",
         Hold::Server, 2000, Sender::Library, 1 * MB},
        {"bus server stopped 2 s, commands queued in a client on another host behind 4 MB",
         Hold::Server, 2000, Sender::Library, 4 * MB},
        {"the link of a client on another host down 1.5 s", Hold::Link, 1500, Sender::Library},
    };
    std::string why =
        testkit::ownNetwork({testkit::AnotherHost::server, testkit::AnotherHost::client});
    if (why.empty())
        why = testkit::anotherHostLink(true);
    // The test's side (the board's time stamps, the test's clock readings, the bus server) runs
    // real-time below drivecore, so that on a loaded machine it measures when drivecore's frames
    // came, not when a CPU hog let the board read them (as root; otherwise as an ordinary one).
    RealTimeHarness harness;
    RigOptions options;
    options.busArgs = EveryAddress;
    options.prepare = [](const testkit::Sandbox&) { RealTimeHarness::resetOnFork(); };
    Rig rig(options);
    auto& bus = rig.peer->client();
    const int bare = why.empty() ? rig.connectFromAnotherHost(&why) : -1;
    // A client on another host: its connection to the server's address leaves from
    // AnotherHost::client. What drivecore publishes reaches it once the answer to its clock
    // request, sent at connecting, has.
    std::unique_ptr<BusPeer> library;
    if (bare >= 0) {
        library = std::make_unique<BusPeer>(std::string(testkit::AnotherHost::server) + ":" +
                                            std::to_string(rig.bus->port()));
        if (!library->waitFor(QStringLiteral("motor_readings"), testkit::in(30)))
            why = "the client on another host did not connect";
    }
    // Every command of a client on another host reaches the test's own client too, so that the
    // test knows when those that waited through the hold have come.
    int remoteCommands = 0;
    bus.set_zel_valdrimo_rpc_omnidrive_enabled(true);
    QObject::connect(&bus, &zel::valdrimo::rpc::Client::omnidrive_changed,
                     [&](float, float, float, const zel::rpc::ClientInfo& sender) {
                         remoteCommands += sender.address.toString() ==
                                           QLatin1String(testkit::AnotherHost::client);
                     });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sender != Sender::Local && !why.empty()) {
            ADD_FAILURE() << why;
            continue;
        }
        testkit::Process* stalled = c.hold == Hold::Server      ? &rig.bus->process()
                                    : c.hold == Hold::Drivecore ? rig.drivecore.get()
                                                                : nullptr;
        int64_t last = 0;
        int sent = 0;
        remoteCommands = 0;
        const auto publishUntil = [&](int64_t usec) {
            while (SimBoard::nowUsec() < usec) {
                if (c.sender == Sender::Bare)
                    publishOmnidrive(bare, 0.3f, 0, 0);
                else if (c.sender == Sender::Library)
                    library->client().set_omnidrive(0.3f, 0, 0);
                else
                    bus.set_omnidrive(0.3f, 0, 0);
                ++sent;
                last = SimBoard::nowUsec();
                pauseUntil(last + 50000);
            }
        };
        const int from = rig.frameCount();
        publishUntil(SimBoard::nowUsec() + 600000);
        ASSERT_GE(rig.waitForFrame(from, driving, testkit::in(10)), 0);
        const int64_t stopped = SimBoard::nowUsec();
        if (stalled) {
            stalled->signal(SIGSTOP);
            ASSERT_TRUE(testkit::waitUntil(
                [&] { return testkit::processState(stalled->pid()) == 'T'; }, testkit::in(10)));
        } else {
            ASSERT_EQ(testkit::anotherHostLink(false), "");
        }
        if (c.queuedBehind > 0)
            library->client().set_image0(QByteArray(c.queuedBehind, 'x'), 1024,
                                         uint(c.queuedBehind / 1024), 1024,
                                         QStringLiteral("mono8"));
        publishUntil(stopped + c.stallMs * 500);
        pauseUntil(stopped + c.stallMs * 1000);
        if (stalled)
            stalled->signal(SIGCONT);
        else
            ASSERT_EQ(testkit::anotherHostLink(true), "");
        // Long enough for every waiting command to come through and run out: a client on
        // another host's commands are counted in as they come (a broken link's only as its
        // client tries again).
        if (c.sender == Sender::Library) {
            EXPECT_TRUE(testkit::spinUntil([&] { return remoteCommands == sent; }, testkit::in(30)))
                << remoteCommands << " of " << sent << " commands came through";
        }
        pauseUntil(SimBoard::nowUsec() + 1500000);
        const QList<Frame> frames = rig.framesFrom(from);
        // A stop of drivecore between its last age check and its write can let one frame out
        // with what was decided before the stop: that frame's zeros must follow at once, before
        // the wheels can take it up.
        auto late = frames.end();
        for (int i = 0; i < frames.size() && late == frames.end(); ++i) {
            const Frame& f = frames[i];
            if (f.usec <= last + 520000 || !driving(f))
                continue;
            const bool corrected = i + 1 < frames.size() && allStopped(frames[i + 1]) &&
                                   frames[i + 1].usec - f.usec <= kCorrectedWithinUsec;
            if (!corrected)
                late = frames.begin() + i;
        }
        if (late != frames.end()) {
            // The frames about the stall, by their time from SIGSTOP.
            std::string around;
            for (const Frame& f : frames) {
                if (f.usec >= stopped - 60000 && f.usec <= late->usec + 60000)
                    around += "\n  " + std::to_string((f.usec - stopped) / 1000) +
                              " ms: " + f.summary.toStdString();
            }
            ADD_FAILURE() << (late->usec - last) / 1000
                          << " ms after the last command: " << qPrintable(late->summary)
                          << "\nframes from SIGSTOP (at 0; SIGCONT at " << c.stallMs
                          << "; the last command at " << (last - stopped) / 1000 << "):" << around;
        }
        // Stop, not stop and go: once the wheels were stopped after the stall began, no command
        // that waited through it starts them again.
        const auto stop = std::find_if(frames.begin(), frames.end(), [&](const Frame& f) {
            return f.usec > stopped && allStopped(f);
        });
        const auto again = std::find_if(stop, frames.end(), driving);
        if (stop != frames.end() && again != frames.end())
            ADD_FAILURE() << "stopped " << (stop->usec - last) / 1000
                          << " ms after the last command, then driven again "
                          << (again->usec - last) / 1000
                          << " ms after it: " << qPrintable(again->summary);
        EXPECT_FALSE(driving(frames.last())) << "the wheels still turn";
    }
    if (bare >= 0)
        ::close(bare);
}

// F, a client on this host over loopback TCP, writes 20,000 moving commands while the bus server
// is stopped for a second; they fill the server's receive queue and F's own send queue. The
// operator, H, stops the wheels 200 ms into the stall. After the resume the server drains its
// queue while F's still pushes the rest in: F's commands, without a stamp or stamped ahead,
// count from before the stall and do not overtake H's stop (they once drove the wheels again
// 720-1,200 ms after it).
TEST(DrivecoreStops, ACommandBehindItsOwnBacklogDoesNotOvertakeAnotherClientsStop) {
    const struct {
        const char* name;
        qint64 aheadNs; // F's stamp this far ahead of its sending; 0: no stamp
    } cases[] = {
        {"no stamp", 0},
        {"stamped 10 s ahead", 10'000'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto& h = rig.peer->client();
        std::string why;
        const int f = testkit::connectTcp("127.0.0.1", int(rig.bus->port()), nullptr, &why);
        ASSERT_GE(f, 0) << why;
        const auto sendAll = [f](const QByteArray& bytes) {
            for (int at = 0; at < bytes.size();) {
                const ssize_t n =
                    ::send(f, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
                if (n <= 0 && errno != EINTR)
                    return;
                at += int(std::max<ssize_t>(n, 0));
            }
        };
        // F's zeros, until H sees one, show that the server took F on before the stall.
        int fromF = 0;
        float lastFromF = -1;
        h.set_zel_valdrimo_rpc_omnidrive_enabled(true);
        QObject::connect(&h, &zel::valdrimo::rpc::Client::omnidrive_changed,
                         [&](float vx, float, float, const zel::rpc::ClientInfo& sender) {
                             if (sender.name != QLatin1String("F"))
                                 return;
                             ++fromF;
                             lastFromF = vx;
                         });
        sendAll(zel::rpc::wire::encodeHello(QStringLiteral("F")));
        const auto seen = [&] { return fromF > 0; };
        for (int i = 0; i < 300 && !seen(); ++i) {
            sendAll(omnidriveFrame(0, 0, 0, zel::rpc::wire::clockNow()));
            testkit::spinUntil(seen, testkit::in(100ms));
        }
        ASSERT_TRUE(seen()) << "F's values do not reach H";

        const int from = rig.frameCount();
        const int64_t last = rig.drive(0.3f, 0, 0, 600);
        ASSERT_GE(rig.waitForFrame(from, driving, testkit::in(10)), 0);
        testkit::Process& bus = rig.bus->process();
        bus.signal(SIGSTOP);
        ASSERT_TRUE(testkit::waitUntil([&] { return testkit::processState(bus.pid()) == 'T'; },
                                       testkit::in(10)));
        const int64_t stopped = SimBoard::nowUsec();
        const qint64 stamp = c.aheadNs == 0 ? 0 : zel::rpc::wire::clockNow() + c.aheadNs;
        const QByteArray command = omnidriveFrame(0.3f, 0, 0, stamp);
        QByteArray backlog;
        for (int i = 1; i < 20000; ++i)
            backlog += command;
        // The last one told apart, so that H knows when all have passed the server.
        backlog += omnidriveFrame(0.31f, 0, 0, stamp);
        // Blocks once both queues are full, until the server reads again.
        std::thread writer([&] { sendAll(backlog); });
        // The stall and H's delay are what the test makes, not waits for something to happen.
        pauseUntil(stopped + 200000);
        h.set_motor_setpoints(0, 0, 0);
        pauseUntil(stopped + 1000000);
        bus.signal(SIGCONT);
        writer.join();
        EXPECT_TRUE(testkit::spinUntil([&] { return lastFromF == 0.31f; }, testkit::in(30)))
            << "F's last command did not come through";
        pauseUntil(SimBoard::nowUsec() + 600000);
        ::close(f);

        const QList<Frame> frames = rig.framesFrom(from);
        const auto late = std::find_if(frames.begin(), frames.end(), [&](const Frame& frame) {
            return frame.usec > last + 520000 && driving(frame);
        });
        if (late != frames.end())
            ADD_FAILURE() << "driven " << (late->usec - stopped) / 1000
                          << " ms after the stall began (H's stop at 200, the resume at 1000): "
                          << qPrintable(late->summary);
        EXPECT_FALSE(driving(frames.last())) << "the wheels still turn";
    }
}

// Another client, G, streams one motor at 10 Hz beside the operator's drive and goes on after the
// operator is gone (the omni chassis' attachment on motor 3, or a motor's 0): each motor holds
// only what its own commands set, so the operator's wheels stop 500 ms after its last command all
// the same, G's motor keeps G's set-point, and once G stops too every motor is at 0.
TEST(DrivecoreStops, AnotherClientsStreamKeepsNoOneElsesWheelsTurning) {
    const struct {
        const char* name;
        int motor; // G's, 3 or 0
        float rpm;
        const char* whileGStreams; // the board's set-points once the operator's wheels stopped
    } cases[] = {
        {"motor 3 at 500", 3, 500, "setpoints 0,0,0,500 "},
        {"motor 0 at 0", 0, 0, "setpoints 0,0,0,0 "},
    };
    const auto wheelsTurn = [](const Frame& f) {
        const Setpoints s = setpointsOf(f);
        for (int i = 0; i < 3; ++i)
            if (s.rpm[i] != 0 && s.rpm[i] != -1)
                return true;
        return false;
    };
    // The test's side runs real-time below drivecore (as root), so that the board's time stamps
    // are those of drivecore's frames on a loaded machine too.
    RealTimeHarness harness;
    RigOptions options;
    options.prepare = [](const testkit::Sandbox&) { RealTimeHarness::resetOnFork(); };
    Rig rig(options);
    BusPeer g(rig.bus->address());
    ASSERT_TRUE(g.waitConnected(testkit::in(30)));
    auto& op = rig.peer->client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int from = rig.frameCount();
        // Both for 1 s, the operator at 20 Hz; then G alone for 1.5 s.
        const int64_t start = SimBoard::nowUsec();
        int64_t opNext = start;
        int64_t gNext = start;
        int64_t lastOp = 0;
        int64_t lastG = 0;
        while (SimBoard::nowUsec() < start + 2500000) {
            if (SimBoard::nowUsec() >= opNext && opNext < start + 1000000) {
                op.set_omnidrive(0.3f, 0, 0.5f);
                lastOp = SimBoard::nowUsec();
                opNext += 50000;
            }
            if (SimBoard::nowUsec() >= gNext) {
                if (c.motor == 3)
                    g.client().set_motor3_setpoint(c.rpm);
                else
                    g.client().set_motor0_setpoint(c.rpm);
                lastG = SimBoard::nowUsec();
                gNext += 100000;
            }
            pauseUntil(opNext < start + 1000000 ? std::min(opNext, gNext) : gNext);
        }
        const QString state = rig.boardState();
        const QList<Frame> frames = rig.framesFrom(from);
        EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), wheelsTurn)) << "the operator drove";
        const auto late = std::find_if(frames.begin(), frames.end(), [&](const Frame& f) {
            return f.usec > lastOp + 520000 && wheelsTurn(f);
        });
        if (late != frames.end())
            ADD_FAILURE() << "the operator's wheels turn " << (late->usec - lastOp) / 1000
                          << " ms after its last command: " << qPrintable(late->summary);
        EXPECT_TRUE(state.contains(QLatin1String(c.whileGStreams))) << qPrintable(state);
        EXPECT_GE(rig.waitForFrame(
                      from, [&](const Frame& f) { return f.usec > lastG && allStopped(f); },
                      testkit::in(10)),
                  0)
            << "G's motor stops once G is gone";
    }
}

// The board has no watchdog of its own: a drivecore that dies of a fatal signal leaves it at zero
// before it ends, and the crash stays a crash (the signal ends drivecore). Each signal sent to the
// process (its main thread takes it) while the wheels turn and once they stood still, and to the
// control thread (a fault of the thread that writes the frames; a fault that thread blocks would
// end drivecore at once, without the zeros).
TEST(DrivecoreStops, AFatalSignalLeavesTheBoardAtZero) {
    const int fatal[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
    const struct {
        const char* name;
        bool driving;
        bool controlThread; // the signal goes to the control thread, else to the process
    } states[] = {
        {"driving", true, false},
        {"stopped", false, false},
        {"driving, on the control thread", true, true},
    };
    // The test's crashes leave no core files behind.
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    const rlimit noCore{0, core.rlim_max};
    ::setrlimit(RLIMIT_CORE, &noCore);
    for (int sig : fatal) {
        for (const auto& state : states) {
            SCOPED_TRACE(std::string(strsignal(sig)) + ", " + state.name);
            Rig rig;
            const int64_t last = rig.drive(0.3f, 0, 0, 600);
            if (!state.driving) {
                ASSERT_GE(rig.waitForFrame(
                              0, [&](const Frame& f) { return f.usec > last && allStopped(f); },
                              testkit::in(10)),
                          0);
            }
            ASSERT_EQ(lastSetpoints(rig).rpm[0] != 0, state.driving);
            const pid_t pid = rig.drivecore->pid();
            const int64_t at = SimBoard::nowUsec();
            if (state.controlThread) {
                const pid_t control = controlThread(pid);
                ASSERT_NE(control, 0);
                ASSERT_EQ(::syscall(SYS_tgkill, pid, control, sig), 0) << std::strerror(errno);
            } else {
                rig.drivecore->signal(sig);
            }
            const std::optional<int> code = rig.drivecore->waitForExit(testkit::in(30));
            if (!code) {
                ADD_FAILURE() << "drivecore goes on";
                continue;
            }
            EXPECT_EQ(*code, -sig) << rig.drivecore->output();
            EXPECT_GE(rig.waitForFrame(
                          0, [&](const Frame& f) { return f.usec > at && allStopped(f); },
                          testkit::in(10)),
                      0)
                << "no zeros after the signal";
            const Setpoints after = lastSetpoints(rig);
            EXPECT_TRUE(after.rpm[0] == 0 && after.rpm[1] == 0 && after.rpm[2] == 0 &&
                        after.rpm[3] == 0)
                << "the board keeps " << after.rpm[0] << ", " << after.rpm[1] << ", "
                << after.rpm[2] << ", " << after.rpm[3];
        }
    }
    ::setrlimit(RLIMIT_CORE, &core);
}

// A drivecore that died while driving (a crash, the OOM killer) leaves the board turning; the
// next one stops it as soon as the board is open: its first frame after the link's version query
// sets every motor to 0, before the bus, the parameters and the start-up exchange.
TEST(DrivecoreStops, ANewDrivecoreStopsTheWheelsTheLastOneLeftTurning) {
    Rig rig;
    rig.drive(0.3f, 0, 0, 800);
    rig.drivecore->signal(SIGKILL);
    ASSERT_TRUE(rig.drivecore->waitForExit(testkit::in(10)).has_value());
    ASSERT_FALSE(rig.boardState().contains(QLatin1String("setpoints 0,0,0,0")))
        << qPrintable(rig.boardState());

    // The board may read what the killed one wrote last only now (the line keeps its order):
    // the new one's frames are those from its version query on.
    const int from = rig.frameCount();
    rig.restartDrivecore();
    static const QRegularExpression versionQuery(QStringLiteral("tags 1( |$)"));
    static const QRegularExpression zerosAlone(QStringLiteral("tags 9,9,9,9( |$)"));
    const int zeros = rig.waitForFrame(
        from,
        [](const Frame& f) { return allStopped(f) && zerosAlone.match(f.summary).hasMatch(); },
        testkit::in(60));
    ASSERT_GT(zeros, from) << "no zeros of their own" << rig.drivecore->output();
    EXPECT_TRUE(versionQuery.match(rig.board.frames().at(zeros - 1).summary).hasMatch())
        << "the zeros follow the version query of the opening: "
        << qPrintable(rig.board.frames().at(zeros - 1).summary);
    EXPECT_TRUE(rig.boardState().contains(QLatin1String("setpoints 0,0,0,0")))
        << qPrintable(rig.boardState());
}

// Motor 3's over-current cut-off stops it while a client keeps the drive and motor 3 alive: the
// cut-off fires 400 ms or more after the set-point that drove it into the current, and its zero
// is obeyed whatever that command's age; the client's later set-points in the same direction are
// held at 0.
TEST(DrivecoreStops, OverCurrentCutOffStopsMotorThreeWhileTheDriveIsFed) {
    // The simulated motor draws 0.1 A + 1 A per 2000 rpm: 1.6 A at 3000 rpm, above the default
    // limit of 1 A (no [Motor3] section: 1 A for 400 ms).
    Rig rig;
    auto& bus = rig.peer->client();
    const int from = rig.frameCount();
    bus.set_omnidrive(0.1f, 0, 0);
    bus.set_motor3_setpoint(3000);
    const int running = rig.waitForFrame(
        from, [](const Frame& f) { return setpointsOf(f).rpm[3] == 3000; }, testkit::in(10));
    ASSERT_GE(running, 0);
    // The client keeps the drive and motor 3 alive at 10 Hz (each motor's set-point holds only
    // as long as its own commands come).
    int64_t fed = 0;
    int stopped = -1;
    spinUntil(
        [&] {
            if (SimBoard::nowUsec() - fed > 100000) {
                bus.set_omnidrive(0.1f, 0, 0);
                bus.set_motor3_setpoint(3000);
                fed = SimBoard::nowUsec();
            }
            const QList<Frame> frames = rig.board.frames();
            for (int i = running; stopped < 0 && i < frames.size(); ++i)
                if (setpointsOf(frames[i]).rpm[3] == 0)
                    stopped = i;
            return stopped >= 0;
        },
        testkit::in(30));
    ASSERT_GE(stopped, 0) << "motor 3 still turns: " << qPrintable(rig.boardState());
    EXPECT_TRUE(driving(rig.board.frames().at(stopped)))
        << "the drive goes on: " << qPrintable(rig.board.frames().at(stopped).summary);
    EXPECT_TRUE(rig.boardState().contains(
        QRegularExpression(QStringLiteral("setpoints [-0-9]+,[-0-9]+,[-0-9]+,0 "))))
        << qPrintable(rig.boardState());
}

} // namespace
} // namespace drivecoretest
