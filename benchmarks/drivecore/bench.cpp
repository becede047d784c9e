// The drive road measured on the simulated board's frame time stamps: drivecore as a process
// between the real bus server and the simulated IO board, driven by omnidrive publishes.
#include "OmniDriveSystem.h"
#include "Rig.h"

#include "zel/rpc/Wire.h"

#include <QDataStream>
#include <QDir>
#include <QRandomGenerator>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using drivecoretest::driving;
using drivecoretest::Rig;
using drivecoretest::RigOptions;
using drivecoretest::setpointsOf;
using drivecoretest::spinUntil;
using Frame = sim::ioboard::SimBoard::Frame;
using sim::ioboard::SimBoard;

namespace {

struct Stats {
    double p50, p99, max;
};

Stats stats(std::vector<double> v) {
    if (v.empty())
        return {0, 0, 0};
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
    };
    return {at(0.5), at(0.99), v.back()};
}

// CPU seconds a process has run, all its threads, from the scheduler's nanosecond account.
double cpuSeconds(pid_t pid) {
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    double total = 0.0;
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        std::ifstream in(tasks.filePath(task).toStdString() + "/schedstat");
        long long ns = 0;
        if (in >> ns)
            total += double(ns) / 1e9;
    }
    return total;
}

int motor0For(float vx) {
    DriveLayout layout;
    layout.rb = 0.132f;
    const OmniDriveSystem ds(layout);
    float m[4];
    ds.projectVelocity(&m[0], &m[1], &m[2], &m[3], vx, 0, 0);
    return int(m[0]);
}

void pause(int ms) {
    spinUntil([] { return false; }, testkit::in(std::chrono::milliseconds(ms)));
}

// How late a plain 20 ms sleep wakes on this machine: the floor under every tick figure.
Stats sleepLateness(int count) {
    std::vector<double> late;
    for (int i = 0; i < count; ++i) {
        const int64_t before = SimBoard::nowUsec();
        const timespec period{0, 20 * 1000 * 1000};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &period, nullptr);
        late.push_back(double(SimBoard::nowUsec() - before) / 1000.0 - 20.0);
    }
    return stats(late);
}

// Deviation of each period from 20 ms of a plain C loop of relative 20 ms sleeps, run beside
// drivecore for about ms milliseconds: the reference for the tick's deviation.
std::vector<double> plainLoopDeviation(int ms) {
    std::vector<double> deviation;
    int64_t previous = SimBoard::nowUsec();
    for (int i = 0; i < ms / 20; ++i) {
        const timespec period{0, 20 * 1000 * 1000};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &period, nullptr);
        const int64_t now = SimBoard::nowUsec();
        deviation.push_back(std::fabs(double(now - previous) / 1000.0 - 20.0));
        previous = now;
    }
    return deviation;
}

std::vector<double> tickDeviation(const QList<Frame>& frames) {
    std::vector<double> deviation;
    int64_t previous = -1;
    for (const Frame& f : frames) {
        if (!drivecoretest::isTick(f))
            continue;
        if (previous >= 0)
            deviation.push_back(std::fabs(double(f.usec - previous) / 1000.0 - 20.0));
        previous = f.usec;
    }
    return deviation;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// "median (min .. max)" of the rounds.
std::string spread(const std::vector<double>& v) {
    char text[96];
    std::snprintf(text, sizeof text, "%.3f (%.3f .. %.3f)", median(v),
                  *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    return text;
}

void line(const char* what, const Stats& s, const char* unit, const char* limit) {
    std::printf("%-34s %9.2f %9.2f %9.2f %-4s | %s\n", what, s.p50, s.p99, s.max, unit, limit);
}

void rows(const char* what, const Stats& s, const char* limit) {
    std::printf("  %-40s %9.2f %9.2f %9.2f ms | %s\n", what, s.p50, s.p99, s.max, limit);
}

// Stops beside two CPU-bound workers per core, drivecore with the given configuration: the
// delay of the zero after the last command (sent at a random phase of the tick) and the gaps
// between ticks. The harness runs real-time below drivecore so that its clock is not the hog's.
void stopsUnderHog(const char* name, const char* conf, int stops) {
    drivecoretest::RealTimeHarness harness;
    RigOptions options(conf);
    options.prepare = [](const testkit::Sandbox&) {
        drivecoretest::RealTimeHarness::resetOnFork();
    };
    Rig rig(options);
    auto& bus = rig.peer->client();
    const int workers = 2 * int(std::thread::hardware_concurrency());
    testkit::Process hog("/usr/bin/stress-ng",
                         {"--cpu", std::to_string(workers), "--timeout", "300s", "--quiet"});
    pause(1000);
    const int from = rig.frameCount();
    std::vector<double> delay;
    int late = 0;
    for (int i = 0; i < stops; ++i) {
        int64_t last = 0;
        for (int k = 0; k < 4; ++k) {
            pause(k == 3 ? 40 + int(QRandomGenerator::global()->bounded(20)) : 60);
            bus.set_omnidrive(0.2f, 0, 0);
            last = SimBoard::nowUsec();
        }
        const int hit = rig.waitForFrame(
            rig.frameCount(),
            [&](const Frame& f) {
                const auto s = setpointsOf(f);
                return f.usec > last && s.rpm[0] == 0 && s.rpm[1] == 0 && s.rpm[2] == 0 &&
                       s.rpm[3] == 0;
            },
            testkit::in(10));
        if (hit >= 0) {
            delay.push_back(double(rig.board.frames().at(hit).usec - last) / 1000.0);
            late += delay.back() > 520.0;
        }
        pause(100);
    }
    std::vector<double> gaps;
    int64_t previous = -1;
    for (const Frame& f : rig.framesFrom(from)) {
        if (!drivecoretest::isTick(f))
            continue;
        if (previous >= 0)
            gaps.push_back(double(f.usec - previous) / 1000.0);
        previous = f.usec;
    }
    std::printf("%s, beside %d CPU-bound workers: %zu stops, %d later than 520 ms\n", name, workers,
                delay.size(), late);
    rows("stop delay after the last command", stats(delay), "500 ms + one tick = 520 ms");
    rows("gap between ticks", stats(gaps), "20 ms");
}

// Another client asks for all 16 board requests at a rate while the operator drives 600 ms with a
// command every 50 ms and then stops sending: when after the last command the last non-zero
// set-point and the zero reached the board, how far apart the ticks came and how large the frames
// grew on the line (the link pauses 100 ms after each 128 bytes of a frame).
void requestFlood(int stops) {
    std::printf("board requests flooded by another client, %d stops each: p50 / p99 / max\n",
                stops);
    std::printf("  %-40s %9s %9s %9s\n", "", "p50", "p99", "max");
    for (const int hz : {20, 50}) {
        Rig rig;
        auto& bus = rig.peer->client();
        drivecoretest::BusPeer flooder(rig.bus->address());
        flooder.waitConnected(testkit::in(30));
        int round = 0;
        int64_t nextFlood = 0;
        const auto runUntil = [&](int64_t usec) {
            while (SimBoard::nowUsec() < usec) {
                if (SimBoard::nowUsec() >= nextFlood) {
                    drivecoretest::requestEverything(flooder.client(), ++round);
                    nextFlood = SimBoard::nowUsec() + 1000000 / hz;
                }
                drivecoretest::pauseUntil(std::min(usec, nextFlood));
            }
        };
        runUntil(SimBoard::nowUsec() + 500000);
        const int from = rig.frameCount();
        std::vector<double> lastDriving, zero;
        for (int i = 0; i < stops; ++i) {
            int64_t last = 0;
            for (int k = 0; k < 12; ++k) {
                bus.set_omnidrive(0.2f, 0, 0);
                last = SimBoard::nowUsec();
                runUntil(last + 50000);
            }
            runUntil(last + 800000);
            int64_t moving = 0, stopped = 0;
            for (const Frame& f : rig.framesFrom(from)) {
                if (f.usec <= last)
                    continue;
                const auto s = setpointsOf(f);
                if (driving(f))
                    moving = f.usec;
                else if (!stopped && s.rpm[0] == 0 && s.rpm[1] == 0 && s.rpm[2] == 0)
                    stopped = f.usec;
            }
            lastDriving.push_back(moving ? double(moving - last) / 1000.0 : 0.0);
            if (stopped)
                zero.push_back(double(stopped - last) / 1000.0);
        }
        std::vector<double> gaps, sizes;
        int64_t previous = -1;
        for (const Frame& f : rig.framesFrom(from)) {
            sizes.push_back(drivecoretest::frameLineSize(f));
            if (!drivecoretest::isTick(f))
                continue;
            if (previous >= 0)
                gaps.push_back(double(f.usec - previous) / 1000.0);
            previous = f.usec;
        }
        std::printf("  %d Hz (%d rounds of 16 requests)\n", hz, round);
        rows("last non-zero after the last command", stats(lastDriving), "<= 520 ms");
        rows("zero after the last command", stats(zero), "500 ms + one tick = 520 ms");
        rows("gap between ticks", stats(gaps), "20 ms");
        const Stats size = stats(sizes);
        std::printf("  %-40s %9.0f %9.0f %9.0f B  | one piece: 128 B\n", "frame on the line",
                    size.p50, size.p99, size.max);
        std::ifstream in(rig.sandbox.log() + "/drivecore");
        const std::string log((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        std::printf("  %-40s %s\n", "requests dropped past the bound",
                    log.find("Board requests dropped") != std::string::npos ? "yes (logged)"
                                                                            : "none");
    }
}

// Resident and locked memory of drivecore after a few seconds of driving, real-time on and off.
void residentMemory() {
    std::printf("drivecore memory after 3 s of driving         resident    locked | aim: "
                "real-time on <= 25 MB and within a few MB of off\n");
    const struct {
        const char* name;
        const char* conf;
    } runs[] = {{"real-time on (default)", ""}, {"real-time off", "[Realtime]\npriority=off\n"}};
    for (const auto& run : runs) {
        Rig rig{RigOptions(run.conf)};
        rig.drive(0.2f, 0, 0, 3000);
        const pid_t pid = rig.drivecore->pid();
        std::printf("  %-44s %6.1f MB %6.1f MB\n", run.name,
                    double(testkit::residentKb(pid)) / 1024.0,
                    double(testkit::statusKb(pid, "VmLck")) / 1024.0);
    }
}

// A network of the bench's own with testkit::AnotherHost's addresses and the link between them up,
// for the programs started from now on: empty when done, else why not.
std::string anotherHostNetwork() {
    const std::string why =
        testkit::ownNetwork({testkit::AnotherHost::server, testkit::AnotherHost::client});
    return why.empty() ? testkit::anotherHostLink(true) : why;
}

// drivecore or the bus server stopped, or the link of a client on another host down, while the
// wheels turn, the client publishing through the first half of the hold: when after the last
// command was sent the last non-zero set-point reached the board (0: none after it), and the zero
// after that. The client is on drivecore's host, or on another one: on a bare connection, as a
// client that knows nothing of the server's clock (its commands count as sent when they reached
// the server's host), or through the client library (they count from their publish call).
void stalls(int rounds) {
    std::string noNetwork = anotherHostNetwork();
    RigOptions options;
    options.busArgs = drivecoretest::EveryAddress;
    Rig rig(options);
    auto& bus = rig.peer->client();
    const int remote = noNetwork.empty() ? rig.connectFromAnotherHost(&noNetwork) : -1;
    std::unique_ptr<drivecoretest::BusPeer> library;
    if (remote >= 0) {
        library = std::make_unique<drivecoretest::BusPeer>(
            std::string(testkit::AnotherHost::server) + ":" + std::to_string(rig.bus->port()));
        library->waitFor(QStringLiteral("motor_readings"), testkit::in(30));
    }
    std::printf("stalls, %d rounds each: after the last command sent, p50 / max (ms)\n", rounds);
    if (remote < 0)
        std::printf("  (no client on another host: %s)\n", noNetwork.c_str());
    std::printf("  %-58s %21s %21s | limit\n", "", "last non-zero", "zero");
    enum class Hold { Drivecore, Server, Link };
    enum class Sender { Local, Bare, Library };
    const struct {
        const char* name;
        Hold hold;
        Sender sender;
        std::vector<int> holdMs;
    } runs[] = {
        {"drivecore stopped", Hold::Drivecore, Sender::Local, {300, 600, 2000}},
        {"bus server stopped", Hold::Server, Sender::Local, {300, 600, 2000}},
        {"bus server stopped (bare client on another host)",
         Hold::Server,
         Sender::Bare,
         {300, 600, 2000}},
        {"link down (bare client on another host)", Hold::Link, Sender::Bare, {1500}},
        {"link down (library client on another host)", Hold::Link, Sender::Library, {1500}},
    };
    for (const auto& run : runs) {
        if (run.sender != Sender::Local && remote < 0)
            continue;
        for (const int holdMs : run.holdMs) {
            testkit::Process* stalled = run.hold == Hold::Server      ? &rig.bus->process()
                                        : run.hold == Hold::Drivecore ? rig.drivecore.get()
                                                                      : nullptr;
            std::vector<double> lastDriving, zero;
            for (int r = 0; r < rounds; ++r) {
                int64_t last = 0;
                const auto publishUntil = [&](int64_t usec) {
                    while (SimBoard::nowUsec() < usec) {
                        if (run.sender == Sender::Bare)
                            drivecoretest::publishOmnidrive(remote, 0.3f, 0, 0);
                        else if (run.sender == Sender::Library)
                            library->client().set_omnidrive(0.3f, 0, 0);
                        else
                            bus.set_omnidrive(0.3f, 0, 0);
                        last = SimBoard::nowUsec();
                        drivecoretest::pauseUntil(last + 50000);
                    }
                };
                const int from = rig.frameCount();
                publishUntil(SimBoard::nowUsec() + 600000);
                const int64_t stopped = SimBoard::nowUsec();
                if (stalled)
                    stalled->signal(SIGSTOP);
                else
                    testkit::anotherHostLink(false);
                publishUntil(stopped + holdMs * 500);
                drivecoretest::pauseUntil(stopped + holdMs * 1000);
                if (stalled)
                    stalled->signal(SIGCONT);
                else
                    testkit::anotherHostLink(true);
                // A broken link's commands come as its client tries again, up to as long again
                // as the link was down.
                drivecoretest::pauseUntil(SimBoard::nowUsec() + 1500000 +
                                          (stalled ? 0 : holdMs) * 1000);
                // The zero that ended the last drive; before the last command was sent (a
                // negative time) when the wheels stopped during a stall that held it back.
                int64_t lastMoving = 0, firstZero = -1;
                for (const Frame& f : rig.framesFrom(from)) {
                    if (driving(f))
                        lastMoving = std::max(lastMoving, f.usec);
                }
                for (const Frame& f : rig.framesFrom(from)) {
                    if (f.usec > lastMoving && drivecoretest::allStopped(f)) {
                        firstZero = f.usec;
                        break;
                    }
                }
                lastDriving.push_back(double(std::max(lastMoving, last) - last) / 1000.0);
                if (firstZero >= 0)
                    zero.push_back(double(firstZero - last) / 1000.0);
            }
            char name[96];
            std::snprintf(name, sizeof name, "%s %d ms", run.name, holdMs);
            const Stats moving = stats(lastDriving), stop = stats(zero);
            std::printf("  %-58s %10.0f / %8.0f %10.0f / %8.0f | 520 ms\n", name, moving.p50,
                        moving.max, stop.p50, stop.max);
        }
    }
    if (remote >= 0)
        ::close(remote);
}

// The age of each omnidrive value as the bus server hands it to a subscriber on its own host, as
// it hands it to drivecore: the time of receipt less the value's send time on the server's clock.
// Reads on a thread of its own, of the policy of the thread that makes it, until destroyed; made
// by a real-time thread, it sees no later than drivecore's bus side, an ordinary thread, does.
class DeliveredAges {
public:
    explicit DeliveredAges(int port) : m_fd(testkit::connectTcp("127.0.0.1", port)) {
        if (m_fd < 0)
            return;
        const QByteArray hello = zel::rpc::wire::encodeHello(QStringLiteral("age watch")) +
                                 zel::rpc::wire::encodeEnable(QStringLiteral("omnidrive"), true);
        ::send(m_fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL);
        m_reader = std::thread([this] { read(); });
    }
    ~DeliveredAges() {
        if (m_fd < 0)
            return;
        ::shutdown(m_fd, SHUT_RDWR);
        m_reader.join();
        ::close(m_fd);
    }
    DeliveredAges(const DeliveredAges&) = delete;
    DeliveredAges& operator=(const DeliveredAges&) = delete;

    bool watching() const { return m_fd >= 0; }
    // The ages (ms) of the values delivered since the last call.
    std::vector<double> take() {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::exchange(m_ages, {});
    }

private:
    void read() {
        zel::rpc::wire::Reader reader;
        zel::rpc::wire::Message message;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            const qint64 now = zel::rpc::wire::clockNow();
            reader.append(buffer, got);
            zel::rpc::wire::Reader::Result result;
            while ((result = reader.next(message)) == zel::rpc::wire::Reader::Result::Message) {
                if (message.kind != zel::rpc::wire::Kind::Deliver)
                    continue;
                std::lock_guard<std::mutex> lock(m_lock);
                m_ages.push_back(double(now - message.sent) / 1e6);
            }
            if (result == zel::rpc::wire::Reader::Result::Error)
                return;
        }
    }

    int m_fd;
    std::thread m_reader;
    std::mutex m_lock;
    std::vector<double> m_ages; // under m_lock
};

// An operator on another host sending omnidrive at 50 Hz for about `seconds` while three
// CPU-bound workers per core load drivecore's host: every command is fresh, so every "Motor
// timeout" and every stop of the wheels before the closing zero is a false stop. Once through the
// client library (its values stamped on the server's clock by the clock exchange), once on a bare
// connection that knows nothing of the server's clock (its values count as sent when they
// reached the server's host). The harness, the operator among it, runs real-time, as a host of
// its own would be untouched by the load; drivecore runs as configured.
void remoteLoad(int seconds) {
    const std::string noNetwork = anotherHostNetwork();
    if (!noNetwork.empty() || ::geteuid() != 0 || ::access("/usr/bin/stress-ng", X_OK) != 0) {
        std::printf("remote operator under a CPU hog: not measured (needs root, stress-ng and a "
                    "network of its own%s%s)\n",
                    noNetwork.empty() ? "" : ": ", noNetwork.c_str());
        return;
    }
    drivecoretest::RealTimeHarness harness;
    RigOptions options;
    options.busArgs = drivecoretest::EveryAddress;
    options.prepare = [](const testkit::Sandbox&) {
        drivecoretest::RealTimeHarness::resetOnFork();
    };
    Rig rig(options);
    std::string why;
    const int bare = rig.connectFromAnotherHost(&why);
    drivecoretest::BusPeer library(std::string(testkit::AnotherHost::server) + ":" +
                                   std::to_string(rig.bus->port()));
    if (bare < 0 || !library.waitFor(QStringLiteral("motor_readings"), testkit::in(30))) {
        std::printf("remote operator under a CPU hog: no client on another host %s\n", why.c_str());
        if (bare >= 0)
            ::close(bare);
        return;
    }
    // The library's first clock answers, before the load.
    pause(500);
    DeliveredAges ages(rig.bus->port());
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    const int workers = 3 * int(std::thread::hardware_concurrency());
    testkit::Process hog("/usr/bin/stress-ng",
                         {"--cpu", std::to_string(workers), "--timeout", "300s", "--quiet"});
    pause(1000);
    std::printf("remote operator at 50 Hz for %d s beside %d CPU-bound workers (load average "
                "before them %.1f): timeouts and stops before the closing zero, age of each "
                "command as delivered beside drivecore (ms)\n",
                seconds, workers, load);
    std::printf("  %-46s %8s %8s %8s %30s | limit\n", "", "commands", "timeouts", "stops",
                "age p50/p99/max, over 500 ms");
    const struct {
        const char* name;
        bool library;
    } runs[] = {{"client library (clock exchange)", true},
                {"bare connection (no clock exchange)", false}};
    for (const auto& run : runs) {
        const auto send = [&](float vx) {
            if (run.library)
                library.client().set_omnidrive(vx, 0, 0);
            else
                drivecoretest::publishOmnidrive(bare, vx, 0, 0);
        };
        const auto timeouts = [&] {
            const std::string out = rig.drivecore->output();
            int count = 0;
            for (size_t at = out.find("Motor timeout"); at != std::string::npos;
                 at = out.find("Motor timeout", at + 1))
                ++count;
            return count;
        };
        const int timeoutsBefore = timeouts();
        ages.take();
        const int from = rig.frameCount();
        int commands = 0;
        const int64_t start = SimBoard::nowUsec();
        for (int64_t next = start; next < start + int64_t(seconds) * 1000000; next += 20000) {
            drivecoretest::pauseUntil(next);
            send(0.2f);
            ++commands;
        }
        // A zero ends the drive. It is in force as any command (the wheels ramp down with it)
        // and runs out 500 ms after its sending: one time-out of its own, not counted.
        send(0);
        const int64_t closing = SimBoard::nowUsec();
        drivecoretest::pauseUntil(closing + 1500000);
        // Stops: a frame that sets every motor to 0 after one that drove, before the closing zero.
        int stops = 0;
        bool moving = false;
        for (const Frame& f : rig.framesFrom(from)) {
            if (f.usec >= closing)
                break;
            if (driving(f))
                moving = true;
            else if (moving && drivecoretest::allStopped(f)) {
                ++stops;
                moving = false;
            }
        }
        const std::vector<double> delivered = ages.take();
        const Stats age = stats(delivered);
        char figures[64] = "not watched";
        if (ages.watching())
            std::snprintf(figures, sizeof figures, "%.1f/%.1f/%.1f, %d over 500", age.p50, age.p99,
                          age.max,
                          int(std::count_if(delivered.begin(), delivered.end(),
                                            [](double ms) { return ms > 500.0; })));
        std::printf("  %-46s %8d %8d %8d %30s | 0 false stops; age < 500 ms\n", run.name, commands,
                    timeouts() - timeoutsBefore - 1, stops, figures);
    }
    ::close(bare);
}

// A drivecore killed while the wheels turn, and a new one started: how long after its start the
// first frame that sets every motor to 0 reaches the board.
void restarts(int rounds) {
    Rig rig;
    std::vector<double> delays;
    for (int r = 0; r < rounds; ++r) {
        rig.drive(0.3f, 0, 0, 800);
        rig.drivecore->signal(SIGKILL);
        if (!rig.drivecore->waitForExit(testkit::in(10)).has_value())
            break;
        const int from = rig.frameCount();
        const int64_t start = SimBoard::nowUsec();
        rig.restartDrivecore();
        const int zero = rig.waitForFrame(from, drivecoretest::allStopped, testkit::in(60));
        if (zero < 0)
            break;
        delays.push_back(double(rig.board.frames().at(zero).usec - start) / 1000.0);
        rig.waitForFrame(from, drivecoretest::isTick, testkit::in(60));
    }
    std::printf("restart after a kill while driving, %zu rounds: first zeros after the start\n",
                delays.size());
    rows("p50 / p99 / max", stats(delays), "aim 300 ms (was 1009 to 1012 ms)");
}

// Publishes set_relay values back to back on a bare connection until told to stop: the flood of
// the one-CPU run.
void floodRelays(const std::string& address, const std::atomic<bool>* stop) {
    const auto colon = address.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(std::atoi(address.c_str() + colon + 1)));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return;
    QByteArray payload;
    QDataStream(&payload, QIODevice::WriteOnly) << quint32(7) << false;
    QByteArray batch = zel::rpc::wire::encodeHello(QStringLiteral("flooder"));
    for (int i = 0; i < 64; ++i)
        batch += zel::rpc::wire::encodePublish(QStringLiteral("set_relay"), payload);
    while (!stop->load() && ::send(fd, batch.constData(), size_t(batch.size()), MSG_NOSIGNAL) > 0) {
    }
    ::close(fd);
}

// Every thread of a process onto one CPU.
void pinProcess(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        ::sched_setaffinity(pid_t(task.toInt()), sizeof set, &set);
}

// drivecore, the bus server and a client flooding set_relay on one CPU (a plain 20 ms sleep loop
// beside them, on that CPU too): stop delays, late stops, and the tick's deviation against the
// plain loop's.
void oneCpu(int stops) {
    Rig rig;
    auto& bus = rig.peer->client();
    const int cpu = int(std::thread::hardware_concurrency()) - 1;
    pinProcess(rig.drivecore->pid(), cpu);
    pinProcess(rig.bus->process().pid(), cpu);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    std::atomic<bool> stop{false};
    std::thread flooder([&] {
        ::sched_setaffinity(0, sizeof set, &set);
        floodRelays(rig.bus->address(), &stop);
    });
    std::vector<double> loop;
    std::thread plain([&] {
        ::sched_setaffinity(0, sizeof set, &set);
        loop = plainLoopDeviation(stops * 600);
    });
    pause(500);
    const int from = rig.frameCount();
    std::vector<double> delay;
    int late = 0, lost = 0;
    for (int i = 0; i < stops; ++i) {
        int64_t last = 0;
        const int before = rig.frameCount();
        for (int k = 0; k < 4; ++k) {
            pause(k == 3 ? 40 + int(QRandomGenerator::global()->bounded(20)) : 60);
            bus.set_omnidrive(0.2f, 0, 0);
            last = SimBoard::nowUsec();
        }
        // Commands held up behind the flood may never move the wheels: no stop to measure.
        const int hit = rig.waitForFrame(
            before, [&](const Frame& f) { return f.usec > last && drivecoretest::allStopped(f); },
            testkit::in(2));
        if (hit >= 0) {
            delay.push_back(double(rig.board.frames().at(hit).usec - last) / 1000.0);
        } else {
            ++lost;
        }
        for (const Frame& f : rig.framesFrom(before)) {
            if (f.usec > last + 520000 && driving(f)) {
                ++late;
                break;
            }
        }
        pause(100);
    }
    plain.join();
    stop = true;
    flooder.join();
    const Stats tick = stats(tickDeviation(rig.framesFrom(from)));
    const Stats reference = stats(loop);
    std::printf("drivecore, bus server, set_relay flood and a plain loop on CPU %d: %d rounds, %zu "
                "stops, %d with a non-zero set-point later than 520 ms, %d never driving\n",
                cpu, stops, delay.size(), late, lost);
    rows("stop delay after the last command", stats(delay), "500 ms + one tick = 520 ms");
    rows("tick deviation from 20 ms", tick, "");
    rows("plain 20 ms sleep loop deviation", reference, "");
    std::printf("  %-40s %9.2f | aim <= 2x\n", "tick p99 / plain loop p99",
                reference.p99 > 0 ? tick.p99 / reference.p99 : 0.0);
}

// A process of its own that publishes frames on a bare TCP connection to the bus as fast as the
// server takes them: all of frames back to back, or, with burst > 0, burst of them at once every
// pauseMs. Ends with the returned process.
pid_t floodProcess(const std::string& address, const std::vector<QByteArray>& frames, int burst,
                   int pauseMs) {
    QByteArray batch = zel::rpc::wire::encodeHello(QStringLiteral("flooder"));
    const int perBatch = burst > 0 ? burst : 256;
    for (int i = 0; i < perBatch; ++i)
        batch += frames[size_t(i) % frames.size()];
    const auto colon = address.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(std::atoi(address.c_str() + colon + 1)));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // The child: plain system calls only.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        ::_exit(1);
    const int headerSkip = zel::rpc::wire::encodeHello(QStringLiteral("flooder")).size();
    const char* data = batch.constData();
    size_t size = size_t(batch.size());
    for (;;) {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                ::_exit(0);
            sent += size_t(n);
        }
        // The hello goes once.
        data = batch.constData() + headerSkip;
        size = size_t(batch.size() - headerSkip);
        if (burst > 0) {
            const timespec wait{pauseMs / 1000, (pauseMs % 1000) * 1000000L};
            ::nanosleep(&wait, nullptr);
        }
    }
}

QByteArray publishOf(const char* topic, const std::function<void(QDataStream&)>& values) {
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_15);
    values(out);
    return zel::rpc::wire::encodePublish(QString::fromLatin1(topic), payload);
}

// How long a stop takes from its sending to the board while other local processes flood the bus
// with commands: the operator drives 300 ms with a command every 50 ms, then sends zero to
// motors 0 to 2 (motor_setpoints, obeyed at once where omnidrive 0 ramps down);
// the delay is from that publish to the first frame with wheels 0 to 2 at 0.
void stopBehindFloods(int stops) {
    const QByteArray motor3 = publishOf("motor3_setpoint", [](QDataStream& o) { o << 500.0f; });
    const QByteArray motor3Zero = publishOf("motor3_setpoint", [](QDataStream& o) { o << 0.0f; });
    const QByteArray relay =
        publishOf("set_relay", [](QDataStream& o) { o << quint32(1) << true; });
    const QByteArray output =
        publishOf("set_digital_output", [](QDataStream& o) { o << quint32(2) << true; });
    const QByteArray debug = publishOf("start_motor_debug", [](QDataStream& o) { o << qint32(0); });
    const struct {
        const char* name;
        std::vector<std::vector<QByteArray>> floods; // one process each
        int burst;
        int pauseMs;
    } cases[] = {
        {"no flood", {}, 0, 0},
        {"one process: motor3_setpoint unthrottled", {{motor3}}, 0, 0},
        {"three processes: mixed commands unthrottled",
         {{motor3, relay}, {motor3Zero, output}, {relay, debug, motor3}},
         0,
         0},
        {"one process: bursts of 20,000 commands every 100 ms", {{motor3, relay}}, 20000, 100},
    };
    std::printf("a stop behind other local processes' floods, %d stops each: from the stop's "
                "publish to wheels 0..2 at 0 on the board\n",
                stops);
    std::printf("  %-52s %9s %9s %9s\n", "", "p50", "p99", "max");
    for (const auto& c : cases) {
        Rig rig;
        auto& bus = rig.peer->client();
        std::vector<pid_t> flooders;
        for (const auto& frames : c.floods)
            flooders.push_back(floodProcess(rig.bus->address(), frames, c.burst, c.pauseMs));
        pause(500);
        const double serverCpu = cpuSeconds(rig.bus->process().pid());
        const double drivecoreCpu = cpuSeconds(rig.drivecore->pid());
        const int64_t start = SimBoard::nowUsec();
        std::vector<double> delay;
        int lost = 0;
        for (int i = 0; i < stops; ++i) {
            for (int k = 0; k < 6; ++k) {
                bus.set_omnidrive(0.2f, 0, 0);
                pause(k == 5 ? 30 + int(QRandomGenerator::global()->bounded(40)) : 50);
            }
            const int from = rig.frameCount();
            bus.set_motor_setpoints(0, 0, 0);
            const int64_t sent = SimBoard::nowUsec();
            const int hit = rig.waitForFrame(
                from,
                [&](const Frame& f) {
                    const auto s = setpointsOf(f);
                    return f.usec > sent && s.rpm[0] == 0 && s.rpm[1] == 0 && s.rpm[2] == 0;
                },
                testkit::in(3));
            if (hit >= 0)
                delay.push_back(double(rig.board.frames().at(hit).usec - sent) / 1000.0);
            else
                ++lost;
            pause(200);
        }
        const double seconds = double(SimBoard::nowUsec() - start) / 1e6;
        const double busy = (cpuSeconds(rig.bus->process().pid()) - serverCpu) / seconds;
        const double driveBusy = (cpuSeconds(rig.drivecore->pid()) - drivecoreCpu) / seconds;
        for (const pid_t pid : flooders) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        const Stats s = stats(delay);
        std::printf("  %-52s %9.1f %9.1f %9.1f ms | %d lost; CPU: bus server %.0f %%, drivecore "
                    "%.0f %% of a core\n",
                    c.name, s.p50, s.p99, s.max, lost, busy * 100.0, driveBusy * 100.0);
    }
}

} // namespace

int main(int argc, char** argv) {
    int commands = argc > 1 ? std::atoi(argv[1]) : 400;
    int stops = argc > 2 ? std::atoi(argv[2]) : 12;
    // A third argument runs one part alone: "stalls", "remoteload", "onecpu", "memory",
    // "restart", "requests" or "stopflood".
    const std::string only = argc > 3 ? argv[3] : "";
    if (only == "stalls" || only == "remoteload" || only == "onecpu" || only == "memory" ||
        only == "restart" || only == "requests" || only == "stopflood") {
        testkit::application("drivecore_bench");
        if (only == "stalls")
            stalls(3);
        else if (only == "requests")
            requestFlood(stops);
        else if (only == "stopflood")
            stopBehindFloods(stops);
        else if (only == "remoteload")
            remoteLoad(20);
        else if (only == "restart")
            restarts(10);
        else if (only == "onecpu")
            oneCpu(stops);
        else
            residentMemory();
        return 0;
    }
    const Stats floor = sleepLateness(250);
    // A ramp that reaches any command in one tick, so each command's wheel speeds are exact in
    // the first frame that carries them.
    Rig rig(RigOptions("[omnidrive]\nvelocityaccel=1000\nvelocitydeaccel=1000\n"));
    auto& bus = rig.peer->client();
    const pid_t pid = rig.drivecore->pid();

    // Idle with the robot connected: no command, the tick and the readings running. Each round
    // measures drivecore's CPU time and its tick deviation beside a plain C sleep loop that runs
    // at the same time.
    const int rounds = 3;
    const int roundMs = 10000;
    std::vector<double> idleCpu, tickP99, loopP99, ratio;
    for (int r = 0; r < rounds; ++r) {
        const int from = rig.frameCount();
        const double cpuBefore = cpuSeconds(pid);
        const int64_t start = SimBoard::nowUsec();
        std::vector<double> loop;
        std::thread plain([&] { loop = plainLoopDeviation(roundMs); });
        pause(roundMs);
        plain.join();
        const double seconds = double(SimBoard::nowUsec() - start) / 1e6;
        idleCpu.push_back((cpuSeconds(pid) - cpuBefore) / seconds * 60.0);
        tickP99.push_back(stats(tickDeviation(rig.framesFrom(from))).p99);
        loopP99.push_back(stats(loop).p99);
        ratio.push_back(loopP99.back() > 0 ? tickP99.back() / loopP99.back() : 0.0);
    }
    std::printf("drivecore idle with the robot connected, %d rounds of %d s: median (min .. max)\n",
                rounds, roundMs / 1000);
    std::printf("  %-40s %s | aim <= 0.5 s a minute\n", "CPU time, s per minute",
                spread(idleCpu).c_str());
    std::printf("  %-40s %s\n", "tick deviation from 20 ms, p99 (ms)", spread(tickP99).c_str());
    std::printf("  %-40s %s\n", "plain C 20 ms sleep loop, p99 (ms)", spread(loopP99).c_str());
    std::printf("  %-40s %s | aim <= 2x\n", "tick p99 / plain loop p99", spread(ratio).c_str());

    // Latency: publish a new command at a random phase of the tick, find the first frame with
    // its set-points.
    std::vector<double> latency;
    const double cpuStart = cpuSeconds(pid);
    const int64_t driveStart = SimBoard::nowUsec();
    const int firstFrame = rig.frameCount();
    float vx = 0.1f;
    for (int i = 0; i < commands; ++i) {
        vx = vx >= 0.3f ? 0.1f : vx + 0.01f;
        const int expected = motor0For(vx);
        const int from = rig.frameCount();
        bus.set_omnidrive(vx, 0, 0);
        const int64_t sent = SimBoard::nowUsec();
        const int hit = rig.waitForFrame(
            from, [&](const Frame& f) { return setpointsOf(f).rpm[0] == expected; },
            testkit::in(5));
        if (hit >= 0)
            latency.push_back(double(rig.board.frames().at(hit).usec - sent) / 1000.0);
        pause(10 + int(QRandomGenerator::global()->bounded(40)));
    }
    const int64_t driveEnd = SimBoard::nowUsec();
    const double cpu = cpuSeconds(pid) - cpuStart;

    // Tick period over the driving phase.
    std::vector<double> deviation;
    std::vector<double> period;
    int64_t previous = -1;
    for (const Frame& f : rig.framesFrom(firstFrame)) {
        if (!drivecoretest::isTick(f))
            continue;
        if (previous >= 0) {
            period.push_back(double(f.usec - previous) / 1000.0);
            deviation.push_back(std::fabs(double(f.usec - previous) / 1000.0 - 20.0));
        }
        previous = f.usec;
    }

    // Stop delay: drive for a while, then let the watchdog stop the motors.
    std::vector<double> stopDelay;
    for (int i = 0; i < stops; ++i) {
        int64_t last = 0;
        for (int k = 0; k < 4; ++k) {
            bus.set_omnidrive(0.2f, 0, 0);
            last = SimBoard::nowUsec();
            pause(50);
        }
        const int hit = rig.waitForFrame(
            rig.frameCount(),
            [](const Frame& f) {
                const auto s = setpointsOf(f);
                return s.rpm[0] == 0 && s.rpm[1] == 0 && s.rpm[2] == 0 && s.rpm[3] == 0;
            },
            testkit::in(5));
        if (hit >= 0)
            stopDelay.push_back(double(rig.board.frames().at(hit).usec - last) / 1000.0);
        pause(100);
    }

    if (std::getenv("DRIVECORE_BENCH_GAPS")) {
        const QList<Frame> all = rig.framesFrom(firstFrame);
        for (int i = 1; i < all.size(); ++i) {
            if (all[i].usec - all[i - 1].usec > 30000)
                std::printf("gap %.1f ms before: %s | after: %s\n",
                            double(all[i].usec - all[i - 1].usec) / 1000.0,
                            qPrintable(all[i - 1].summary), qPrintable(all[i].summary));
        }
    }
    const double driveSeconds = double(driveEnd - driveStart) / 1e6;
    std::printf("drivecore on the simulated board: %zu commands, %zu tick periods, %zu stops\n",
                latency.size(), period.size(), stopDelay.size());
    std::printf("%-34s %9s %9s %9s %-4s | %s\n", "", "p50", "p99", "max", "", "design limit");
    line("omnidrive publish -> set-points", stats(latency), "ms",
         "one tick (20 ms) + bus latency; aim p99 <= 21 ms");
    line("tick period", stats(period), "ms", "20 ms");
    line("tick period deviation from 20 ms", stats(deviation), "ms",
         "aim p99 < 1 ms (idle machine)");
    line("stop delay after the last command", stats(stopDelay), "ms", "500 ms + one tick = 520 ms");
    line("this machine: 20 ms sleep lateness", floor, "ms",
         "no drivecore involved; the floor under the tick figures");
    std::printf("%-34s %9.3f s CPU per minute of driving (%.1f s measured) | %s\n",
                "drivecore CPU time", cpu / driveSeconds * 60.0, driveSeconds,
                "no design limit; 60 s would be one core");
    const bool complete = latency.size() == size_t(commands) && stopDelay.size() == size_t(stops);
    if (::geteuid() == 0 && ::access("/usr/bin/stress-ng", X_OK) == 0) {
        std::printf("%-42s %9s %9s %9s\n", "", "p50", "p99", "max");
        stopsUnderHog("drivecore real-time (default)", "", 20);
        stopsUnderHog("drivecore ordinary (Realtime/priority=off)", "[Realtime]\npriority=off\n",
                      20);
    } else {
        std::printf("stops under a CPU hog: not measured (needs root and stress-ng)\n");
    }
    stalls(3);
    requestFlood(stops);
    stopBehindFloods(stops);
    remoteLoad(20);
    restarts(10);
    oneCpu(stops);
    residentMemory();
    return complete ? 0 : 1;
}
