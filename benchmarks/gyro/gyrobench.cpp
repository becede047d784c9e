// Gyroscope figures:
//  - packets per second the receive thread validates from an unthrottled stream (both models);
//  - latency from a packet written by the simulator to the shared-memory update and to the value
//    a bus subscriber receives (p50, p99), through the publisher that yawsense and spotlink use.
// Usage: gyrobench -bus=host:port [-seconds=S]

#include "platform/cruizcore/Publisher.h"
#include "sim/gyro/GyroSim.h"
#include "zel/cruizcore/Com.h"
#include "zel/cruizcore/GyroscopeShm.h"
#include "zel/valdrimo/rpc/Client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSharedMemory>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zel::cruizcore;
using Clock = std::chrono::steady_clock;

namespace {

// A pseudo-terminal whose slave side stays open and raw.
struct Pty {
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        path = ptsname(master);
        slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        termios tio{};
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    ~Pty() {
        ::close(slave);
        ::close(master);
    }
    int master = -1;
    int slave = -1;
    std::string path;
};

class Counter : public Com {
public:
    using Com::Com;
    ~Counter() override { close(); }
    void dataReceivedEvent(float, float) override { ++packets; }
    void errorReport(const char*) override { ++errors; }
    std::atomic<long> packets{0};
    std::atomic<long> errors{0};
};

void runEvents(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

bool runEventsUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void throughput(Sensor_t sensor, double seconds) {
    Pty pty;
    simgyro::Gyro sim(sensor, pty.master);
    sim.setRate(0);
    sim.setStreamBeforeCommand(true);
    sim.start();
    Counter com(sensor);
    if (!com.open(QString::fromStdString(pty.path))) {
        std::printf("receive thread %s: open failed\n", sensor == R1071T ? "R1071T" : "R6093U");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long p0 = com.packets;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long p1 = com.packets;
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const int bytes = packet::length(sensor);
    const double line = packet::baudRate(sensor) / 10.0 / bytes;
    std::printf("receive thread %s, unthrottled: %10.0f packets/s validated (%.1f MB/s), %ld "
                "errors | reference: the %u-baud line carries %.0f packets/s, the sensor sends "
                "100/s\n",
                sensor == R1071T ? "R1071T" : "R6093U", (p1 - p0) / s, (p1 - p0) * bytes / s / 1e6,
                com.errors.load(), packet::baudRate(sensor), line);
}

struct Stamp {
    int raw;
    Clock::time_point at;
};

int rawOf(float angle) {
    return static_cast<int>(std::lround(-angle * 18000.0 / 3.14159265358979));
}

void percentiles(const char* what, const std::vector<Stamp>& seen,
                 const std::map<int, Clock::time_point>& written, const char* reference) {
    std::vector<double> us;
    for (const Stamp& s : seen) {
        auto it = written.find(s.raw);
        if (it != written.end()) {
            us.push_back(std::chrono::duration<double, std::micro>(s.at - it->second).count());
        }
    }
    if (us.empty()) {
        std::printf("latency to %s: no samples\n", what);
        return;
    }
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
        return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
    };
    std::printf("latency to %-22s p50 %8.1f us   p99 %8.1f us   (%zu samples) | reference: %s\n",
                what, at(0.50), at(0.99), us.size(), reference);
}

int latency(const QString& bus, double seconds) {
    char dir[] = "/tmp/gyrobench-XXXXXX";
    if (!mkdtemp(dir)) {
        return 1;
    }
    setenv("TMPDIR", dir, 1); // the block's key files: private to this run
    QSharedMemory block(QString::fromLatin1(zel::valdrimo::shm::Gyroscope::key));
    if (!block.create(64)) {
        std::printf("cannot create the shared-memory block\n");
        return 1;
    }
    std::memset(block.data(), 0, 64);

    zel::valdrimo::rpc::Client publisher;
    publisher.setAddress(bus);
    publisher.connectToServer(2000);
    zel::valdrimo::rpc::Client subscriber;
    subscriber.setAddress(bus);
    std::vector<Stamp> busSeen;
    QObject::connect(&subscriber, &zel::valdrimo::rpc::Client::gyroscope_ext_changed,
                     [&](double angle, double, const zel::rpc::ClientInfo&) {
                         busSeen.push_back({rawOf(static_cast<float>(angle)), Clock::now()});
                     });
    subscriber.set_zel_valdrimo_rpc_gyroscope_ext_enabled(true);
    subscriber.connectToServer(2000);
    if (!runEventsUntil([&] { return publisher.isConnected() && subscriber.isConnected(); },
                        5000)) {
        std::printf("no bus at %s\n", qPrintable(bus));
        return 1;
    }

    Pty pty;
    simgyro::Gyro sim(R1071T, pty.master);
    sim.setRate(100);
    sim.setMotion(0, 30); // 30 raw units a packet: every packet's angle differs within the run
    std::mutex mutex;
    std::map<int, Clock::time_point> written;
    sim.setPacketHook([&](std::uint64_t, std::int16_t raw, Clock::time_point at) {
        std::lock_guard<std::mutex> lock(mutex);
        written[raw] = at;
    });
    sim.start();

    Publisher gyro(R1071T, &publisher, false);
    QObject::connect(&gyro, &Publisher::report, &publisher,
                     [&](float angle, float rate) { publisher.set_gyroscope_ext(angle, rate); });
    gyro.start(); // attaches the block and watches the subscribers
    if (!gyro.open(QString::fromStdString(pty.path))) {
        std::printf("gyroscope open failed\n");
        return 1;
    }
    runEventsUntil([&] { return gyro.subscribers() > 0; }, 5000);

    // The reader: watches the counter, reads the angle under the block's lock when it moves.
    std::atomic<bool> stop{false};
    std::vector<Stamp> shmSeen;
    std::thread reader([&] {
        const volatile char* p = static_cast<const volatile char*>(block.constData());
        std::uint32_t last = 0;
        while (!stop) {
            std::uint32_t counter;
            std::memcpy(&counter, const_cast<const char*>(p) + 32, 4);
            if (counter != last) {
                const auto at = Clock::now();
                block.lock();
                float angle;
                std::memcpy(&angle, const_cast<const char*>(p) + 8, 4);
                std::memcpy(&last, const_cast<const char*>(p) + 32, 4);
                block.unlock();
                shmSeen.push_back({rawOf(angle), at});
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    runEvents(static_cast<int>(seconds * 1000));
    stop = true;
    reader.join();
    gyro.close();
    sim.stop();

    std::lock_guard<std::mutex> lock(mutex);
    percentiles("the shared memory:", shmSeen, written, "one packet period at 100 Hz is 10000 us");
    percentiles("the bus subscriber:", busSeen, written,
                "one publish interval (pubrate 50) is 20000 us");
    block.detach();
    rmdir(dir);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString bus;
    double seconds = 3;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg.startsWith("-bus=")) {
            bus = arg.mid(5);
        } else if (arg.startsWith("-seconds=")) {
            seconds = arg.mid(9).toDouble();
        }
    }
    throughput(R1071T, seconds);
    throughput(R6093U, seconds);
    if (bus.isEmpty()) {
        std::printf("latency: no -bus= given\n");
        return 0;
    }
    return latency(bus, std::max(seconds, 2.0));
}
