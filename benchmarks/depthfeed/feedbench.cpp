// depthfeed end to end, run as root (the program runs in the test kit's sandbox): the bus
// server, the simulated camera at 960 x 540 and 30 frames a second, depthfeed and one
// subscriber of image0 in this process.
//  - latency from a frame written whole to the camera socket to its image0 at the subscriber
//    (p50, p99); the k-th image is the k-th frame, as depthfeed publishes every frame in order;
//  - images a second sustained over the run;
//  - depthfeed's resident memory after the first seconds and at the end.
// Usage: feedbench -seconds=S (default 20)

#include "testkit.h"
#include "zel/valdrimo/rpc/Client.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

int64_t nowUsec() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void spin(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-seconds=", 9) == 0)
            seconds = std::max(5, std::atoi(argv[i] + 9));
    }
    QCoreApplication app(argc, argv);
    testkit::Sandbox sandbox;
    testkit::BusServer bus(BUSSERVER_PATH);
    if (!bus.listening()) {
        std::fprintf(stderr, "bus server did not start\n");
        return 1;
    }
    testkit::Process camera(SIMCAMERA_PATH, {"-path=" + sandbox.tmp() + "/cameras/cam0", "-log=-"});
    if (!camera.waitForStdout("device ", testkit::in(20))) {
        std::fprintf(stderr, "simcamera did not start\n");
        return 1;
    }
    testkit::Process feed(sandbox, DEPTHFEED_PATH, {"-valdrimo=" + bus.address()});

    std::vector<int64_t> received;
    qint64 bytes = 0;
    zel::valdrimo::rpc::Client client;
    client.setAddress(QString::fromStdString(bus.address()));
    QObject::connect(
        &client, &zel::valdrimo::rpc::Client::image0_changed, &client,
        [&](const QByteArray& data, unsigned int, unsigned int, unsigned int, const QString&) {
            received.push_back(nowUsec());
            bytes += data.size();
        });
    client.set_zel_valdrimo_rpc_image0_enabled(true);
    client.connectToServer(2000);

    spin(3000);
    const size_t warm = received.size();
    const int64_t warmAt = nowUsec();
    const long rssStart = testkit::residentKb(feed.pid());
    spin(seconds * 1000);
    const size_t end = received.size();
    const int64_t endAt = nowUsec();
    const long rssEnd = testkit::residentKb(feed.pid());
    client.disconnectFromServer();
    spin(500);

    // "<usec> frame N written <usec>" lines of the camera's log, in order.
    std::vector<int64_t> written;
    const std::string log = camera.stdoutText();
    const std::regex line("frame (\\d+) written (\\d+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
        written.push_back(std::stoll((*it)[2]));

    std::vector<double> latency;
    for (size_t k = 0; k < std::min(written.size(), received.size()); ++k)
        latency.push_back(static_cast<double>(received[k] - written[k]) / 1000.0);
    const double rate =
        static_cast<double>(end - warm) / (static_cast<double>(endAt - warmAt) / 1e6);
    std::printf("frames written %zu, images received %zu (%.1f KiB average)\n", written.size(),
                received.size(), received.empty() ? 0.0 : bytes / 1024.0 / received.size());
    std::printf("frame -> image0 at a subscriber: p50 %.2f ms, p99 %.2f ms (reference: one "
                "frame period, 33.3 ms)\n",
                percentile(latency, 0.5), percentile(latency, 0.99));
    std::printf("sustained: %.2f images/s over %d s (reference: the camera's 30 frames/s)\n", rate,
                seconds);
    std::printf("depthfeed resident memory: %ld KiB after warm-up, %ld KiB after %d s (growth "
                "%ld KiB)\n",
                rssStart, rssEnd, seconds, rssEnd - rssStart);
    return 0;
}
