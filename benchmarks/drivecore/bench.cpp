// The drive road measured on the simulated board's frame time stamps: drivecore as a process
// between the real bus server and the simulated IO board, driven by omnidrive publishes.
#include "OmniDriveSystem.h"
#include "Rig.h"

#include <QRandomGenerator>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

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

// User plus system CPU seconds of a process.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stol(f);
        if (i == 15)
            stime = std::stol(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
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

void line(const char* what, const Stats& s, const char* unit, const char* limit) {
    std::printf("%-34s %9.2f %9.2f %9.2f %-4s | %s\n", what, s.p50, s.p99, s.max, unit, limit);
}

} // namespace

int main(int argc, char** argv) {
    int commands = argc > 1 ? std::atoi(argv[1]) : 400;
    int stops = argc > 2 ? std::atoi(argv[2]) : 12;
    const Stats floor = sleepLateness(250);
    // A ramp that reaches any command in one tick, so each command's wheel speeds are exact in
    // the first frame that carries them.
    Rig rig(RigOptions("[omnidrive]\nvelocityaccel=1000\nvelocitydeaccel=1000\n"));
    auto& bus = rig.peer->client();
    const pid_t pid = rig.drivecore->pid();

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
    return latency.size() == size_t(commands) && stopDelay.size() == size_t(stops) ? 0 : 1;
}
