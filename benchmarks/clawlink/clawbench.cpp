// clawlink's command road: a grappler_set_positions on the bus until its SetAllPositions frame
// arrives at the simulated arm, beside the writer's pacing limit.
//
//   clawbench [count]
//
// Runs the bus server, clawlink in a sandbox and the simulated arm on a pseudo-terminal. Each
// command carries its own target, so the arm's frame hook (monotonic clock, as the send time)
// tells which frame answered it. Commands go out at random gaps of 0 to 150 ms, so they meet
// the writer at every point of its cycle.

#include "daemons/apps/clawlink/serial/SerialWriteThread.h"
#include "sim/arm/ArmSim.h"
#include "testkit.h"
#include "zel/grappler/USBProtocol.h"
#include "zel/valdrimo/rpc/Client.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <vector>

namespace proto = zel::grappler::serial;
using zel::valdrimo::rpc::GrapplerServoInfo;

namespace {

bool spinUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    QCoreApplication app(argc, argv);

    testkit::BusServer bus(BUSSERVER_PATH);
    if (!bus.listening()) {
        std::fprintf(stderr, "bus server did not start\n");
        return 1;
    }
    testkit::Sandbox sandbox;
    testkit::PtyPair pty;
    simarm::Arm arm(pty.master(), false);
    arm.setKeepAliveMs(200);
    std::mutex mutex;
    std::map<int, int64_t> arrived; // first servo's position -> when its frame came
    arm.setFrameHook([&](int id, const QByteArray& frame, int64_t usec) {
        if (std::getenv("CLAWBENCH_TRACE"))
            std::fprintf(stderr, "frame %d at %.1f pos %d\n", id, double(usec) / 1000.0,
                         int(frame.size() > 4 ? quint8(frame[3]) | (quint8(frame[4]) << 8) : -1));
        QVector<quint16> positions, speeds;
        if (id == proto::id::SetAllPositions &&
            proto::USBProtocol::decodeSetAllPositions(frame, &positions, &speeds)) {
            std::lock_guard<std::mutex> lock(mutex);
            arrived.emplace(positions[0], usec);
        }
    });
    arm.start();
    testkit::Process clawlink(sandbox, CLAWLINK_PATH,
                              {"-device=" + pty.slavePath(), "-server=" + bus.address()});

    zel::valdrimo::rpc::Client client(nullptr);
    client.setAddress(QString::fromStdString(bus.address()));
    bool ready = false;
    QObject::connect(&client, &zel::valdrimo::rpc::Client::grappler_readings_changed, &client,
                     [&](const QVector<GrapplerServoInfo>& l) { ready = l.size() == 3; });
    client.set_zel_valdrimo_rpc_grappler_readings_enabled(true);
    client.connectToServer(2000);
    if (!spinUntil([&] { return ready; }, 20000)) {
        std::fprintf(stderr, "clawlink did not publish readings: %s\n", clawlink.output().c_str());
        return 1;
    }

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> gapMs(0, 150);
    std::vector<double> latencies;
    int lost = 0;
    for (int i = 0; i < count; ++i) {
        const int position = 100 + i; // a target of its own
        const float angle = (float(position) + 0.5f) / 11.375f;
        QVector<GrapplerServoInfo> list(3);
        for (auto& e : list) {
            e.id = -1;
            e.angle = angle;
            e.speed = 0;
        }
        const int64_t sent = sim::nowUsec();
        client.set_grappler_set_positions(list);
        if (std::getenv("CLAWBENCH_TRACE"))
            std::fprintf(stderr, "sent %d at %.1f\n", position, double(sent) / 1000.0);
        const bool came = spinUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return arrived.count(position) > 0;
            },
            2000);
        if (came) {
            std::lock_guard<std::mutex> lock(mutex);
            latencies.push_back(double(arrived[position] - sent) / 1000.0);
        } else {
            ++lost;
        }
        spinUntil([] { return false; }, gapMs(random));
    }
    if (latencies.empty()) {
        std::fprintf(stderr, "no command reached the arm\n");
        return 1;
    }
    std::printf("clawlink: grappler_set_positions on the bus -> SetAllPositions at the arm, "
                "%zu commands (%d lost)\n",
                latencies.size(), lost);
    // A post that just missed its slot waits out the pass: the previous SetAllPositions' pause
    // (the writer holds the slot meanwhile), the EnableAutoUpdate that every keep-alive asks
    // for, then the pause between passes.
    using zel::grappler::serial::SerialWriteThread;
    const int limit = 2 * SerialWriteThread::framePauseMs + SerialWriteThread::passPauseMs;
    // Three rounds of the commands in turn, each with its own p99: median and spread.
    std::vector<double> roundP99;
    const size_t perRound = latencies.size() / 3;
    for (size_t r = 0; r < 3 && perRound > 0; ++r)
        roundP99.push_back(
            percentile(std::vector<double>(latencies.begin() + long(r * perRound),
                                           latencies.begin() + long((r + 1) * perRound)),
                       0.99));
    std::sort(roundP99.begin(), roundP99.end());
    if (!roundP99.empty())
        std::printf("p99 of 3 rounds: median %.2f ms (%.2f .. %.2f) | limit below\n",
                    roundP99[roundP99.size() / 2], roundP99.front(), roundP99.back());
    std::printf("%-14s %9s %9s %9s | %s\n", "", "p50", "p99", "max", "writer pacing limit");
    std::printf("%-14s %9.2f %9.2f %9.2f | %d ms = %d ms pause between passes + %d ms after each "
                "of 2 frames in a pass, plus the bus\n",
                "latency (ms)", percentile(latencies, 0.5), percentile(latencies, 0.99),
                *std::max_element(latencies.begin(), latencies.end()), limit,
                SerialWriteThread::passPauseMs, SerialWriteThread::framePauseMs);
    return 0;
}
