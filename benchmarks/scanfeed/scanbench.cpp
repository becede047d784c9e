// scanfeed figures, the program run as on the robot against the simulated scanner:
//  - latency from a scan's last byte written by the simulator to its arrival as scan0 at a bus
//    subscriber (p50, p99);
//  - scans per second that reach the subscriber, and gaps in their sequence numbers;
// over a pseudo-terminal and over loopback TCP, at the scanner's own 10 scans a second and at
// 1000 a second (the program's headroom);
//  - the time from SIGTERM to the program's exit while the scanner trickles its reply one byte
//    every 300 ms, or has fallen silent (the program must not wait for the scanner).
// Usage: scanbench [-seconds=S]   (runs as root: the program runs in a private mount namespace)

#include "sim/device/Pty.h"
#include "sim/scanner/ScannerSim.h"
#include "testkit.h"
#include "zel/valdrimo/rpc/Client.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Result {
    std::size_t received = 0;
    std::size_t made = 0;
    int gaps = 0;
    double perSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

Result run(bool tcp, int rpm, int seconds) {
    testkit::BusServer bus(BUSSERVER_PATH);
    zel::valdrimo::rpc::Client listener(nullptr);
    listener.setAddress(QString::fromStdString(bus.address()));
    std::vector<std::pair<unsigned, std::int64_t>> arrivals; // seq, usec
    QObject::connect(&listener, &zel::valdrimo::rpc::Client::scan0_changed, &listener,
                     [&](const QVector<float>&, const QVector<float>&, const QVariantMap& p) {
                         arrivals.emplace_back(p.value(QStringLiteral("seq")).toUInt(),
                                               sim::nowUsec());
                     });
    listener.set_zel_valdrimo_rpc_scan0_enabled(true);
    listener.connectToServer(2000);

    zel::scip::Parameters parameters = simscanner::ScannerDevice::defaultParameters();
    parameters.rpm = rpm;
    simscanner::ScannerSim scanner(parameters);
    std::mutex mutex;
    std::map<std::uint64_t, std::int64_t> written; // scan index (from 1) -> usec
    scanner.setScanHook([&](std::uint64_t index, std::int64_t usec) {
        std::lock_guard<std::mutex> lock(mutex);
        written[index] = usec;
    });
    sim::Pty pty;
    testkit::Sandbox sandbox;
    QString error;
    std::string device = "127.0.0.1";
    if (tcp) {
        scanner.listenTcp(0, &error);
        sandbox.writeFile(sandbox.etc() + "/scanfeed.conf",
                          "baudrate_or_port " + std::to_string(scanner.tcpPort()) + "\n");
    } else {
        pty.open(0, &error);
        scanner.setStream(pty.takeMaster(), true);
        device = pty.slavePath().toStdString();
    }
    scanner.start();

    QElapsedTimer clock;
    clock.start();
    while (!listener.isConnected() && clock.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    testkit::Process feed(sandbox, SCANFEED_PATH,
                          {"-device=" + device, "-valdrimo=" + bus.address()});
    // The first second is warm-up: connection, open, start of the measurement.
    clock.restart();
    while (clock.elapsed() < 1000 + seconds * 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    feed.signal(SIGTERM);
    feed.waitForExit(testkit::in(10));
    scanner.stop();

    Result r;
    r.made = scanner.stats().scans;
    // Leave out the scans of the warm-up second.
    const std::int64_t from = arrivals.empty() ? 0 : arrivals.front().second + 1000000;
    std::vector<double> latencies;
    std::int64_t first = 0, last = 0;
    unsigned previous = 0;
    bool any = false;
    for (const auto& [seq, usec] : arrivals) {
        if (any && seq != previous + 1) {
            ++r.gaps;
        }
        previous = seq;
        any = true;
        if (usec < from) {
            continue;
        }
        if (first == 0) {
            first = usec;
        }
        last = usec;
        ++r.received;
        std::lock_guard<std::mutex> lock(mutex);
        const auto w = written.find(seq + 1);
        if (w != written.end()) {
            latencies.push_back((usec - w->second) / 1000.0);
        }
    }
    r.perSecond = r.received > 1 ? (r.received - 1) * 1e6 / static_cast<double>(last - first) : 0;
    r.p50Ms = percentile(latencies, 0.50);
    r.p99Ms = percentile(latencies, 0.99);
    return r;
}

// Milliseconds from SIGTERM to exit, one a round, while the scanner misbehaves as fault says.
std::vector<double> stopTimes(const char* fault, int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        simscanner::ScannerSim scanner;
        sim::Pty pty;
        testkit::Sandbox sandbox;
        QString error;
        pty.open(0, &error);
        scanner.setStream(pty.takeMaster(), true);
        scanner.start();
        testkit::Process feed(
            sandbox, SCANFEED_PATH,
            {"-device=" + pty.slavePath().toStdString(), "-valdrimo=127.0.0.1:1"});
        if (!scanner.waitForScans(2, 10000)) {
            continue;
        }
        scanner.command(QString::fromLatin1(fault));
        // Into the reply that misbehaves: the next scan made, or the next scan period.
        scanner.waitForScans(scanner.stats().scans + 1, 150);
        QElapsedTimer clock;
        clock.start();
        feed.signal(SIGTERM);
        if (feed.waitForExit(testkit::in(60)).has_value()) {
            times.push_back(clock.nsecsElapsed() / 1e6);
        }
        scanner.stop();
    }
    return times;
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-seconds=", 9) == 0) {
            seconds = std::max(1, std::atoi(argv[i] + 9));
        } else {
            std::fprintf(stderr, "usage: scanbench [-seconds=S]\n");
            return 1;
        }
    }
    QCoreApplication app(argc, argv);
    std::printf("%-5s %8s %10s %10s %6s %9s %9s   reference\n", "line", "scans/s", "received",
                "made", "gaps", "p50 ms", "p99 ms");
    for (int rpm : {600, 60000}) {
        for (bool tcp : {false, true}) {
            const Result r = run(tcp, rpm, seconds);
            std::printf("%-5s %8.1f %10zu %10zu %6d %9.2f %9.2f   %s\n", tcp ? "tcp" : "pty",
                        r.perSecond, r.received, r.made, r.gaps, r.p50Ms, r.p99Ms,
                        rpm == 600
                            ? "the scanner's 10 scans/s, latency under a scan period (100 ms)"
                            : "1000 scans/s offered: headroom, no gaps");
            std::fflush(stdout);
        }
    }
    std::printf("\n%-14s %6s %9s %9s   reference\n", "SIGTERM to exit", "rounds", "p50 ms",
                "max ms");
    for (const char* fault : {"trickle 300", "silence 60000"}) {
        const std::vector<double> times = stopTimes(fault, 10);
        std::printf("%-14s %6zu %9.1f %9.1f   within 100 ms whatever the scanner does\n", fault,
                    times.size(), percentile(times, 0.5),
                    times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()));
        std::fflush(stdout);
    }
    return 0;
}
