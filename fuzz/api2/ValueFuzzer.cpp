// Feeds arbitrary bytes as the value of one of the robot API's topics, as if it came from the
// server, pumps it into the robot objects and reads every object back (the camera decoding its
// JPEG into a buffer with a guard behind it). The first byte picks the topic, the rest is the
// payload. Whatever arrives must be dropped, cut or padded, never read or written out of
// bounds.

#include "Internal.h"
#include "zel/valdrimo/api2/Robot.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace api2 = zel::valdrimo::api2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static api2::Com com;
    static api2::Odometry odometry;
    static api2::ControllerInfo info;
    static api2::KalmenoCharger kalmeno;
    static api2::Charger charger;
    static api2::PowerManagement power;
    static api2::Bumper bumper;
    static api2::AnalogInputArray analog;
    static api2::DigitalInputArray digital;
    static api2::DistanceSensorArray distance;
    static api2::Camera camera;
    static api2::LaserRangeFinder laser;
    // The client is used here without a bus thread: its deliveries run on this thread.
    static const std::shared_ptr<api2::detail::Link> link = [] {
        auto l = api2::detail::Registry::instance().linkOfCom(&com);
        l->createClient();
        return l;
    }();
    static const struct ClientOwner {
        ~ClientOwner() { link->deleteClient(); }
    } owner;
    static const char* const topics[] = {"odometry",
                                         "battery",
                                         "bumper",
                                         "charger0_info",
                                         "charger0_version",
                                         "controllerinfo",
                                         "kalmeno_charger_info",
                                         "digital_input",
                                         "analog_input",
                                         "distance_sensors",
                                         "image0",
                                         "scan0"};
    if (size < 1)
        return 0;
    const char* topic = topics[data[0] % (sizeof topics / sizeof *topics)];
    camera.setJPGDecodingEnabled(data[0] & 0x80);
    const QByteArray payload(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    link->client->deliver(QString::fromLatin1(topic), zel::rpc::ClientInfo(), payload);
    com.processEvents();

    float floats[9];
    int ints[8];
    analog.values(floats);
    digital.values(ints);
    distance.distances(floats);
    (void)power.batteryType();
    (void)charger.state();
    (void)bumper.value();
    const api2::LaserRangeFinderReadings scan = laser.readings();
    (void)scan;

    constexpr unsigned int room = 64 * 1024, guard = 64;
    static std::vector<unsigned char> memory(room + guard);
    std::fill(memory.begin() + room, memory.end(), 0xa5);
    unsigned char* buffer = memory.data();
    unsigned int w = 0, h = 0, n = 0;
    camera.getImage(&buffer, room, &w, &h, &n);
    if (n > room)
        std::abort();
    for (unsigned int i = room; i < room + guard; ++i)
        if (memory[i] != 0xa5)
            std::abort();
    return 0;
}
