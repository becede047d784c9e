// drivepath: drives the robot through a short path with omnidrive commands and prints the
// odometry that comes back. A small companion of drivecore for trying a robot out.
#include "zel/valdrimo/rpc/Client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <vector>

namespace {

// One leg of the path: the velocities sent each tick for ms milliseconds, and the label printed
// when it begins.
struct Leg {
    const char* what;
    float vx, vy, omega;
    int ms;
};

// Ahead, a quarter turn to the left, to the side, then standing still.
const std::vector<Leg> kPath = {
    {"ahead", 0.2f, 0.0f, 0.0f, 4000},
    {"turn left", 0.0f, 0.0f, 0.8f, 2000},
    {"sideways", 0.0f, 0.2f, 0.0f, 3000},
    {"stop", 0.0f, 0.0f, 0.0f, 1500},
};

void usage() {
    std::printf("drivepath [-server=host:port]\n"
                "  drives a short path with omnidrive commands and prints the odometry\n");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("drivepath"));
    QString server = QStringLiteral("127.0.0.1:12080");
    const QStringList args = app.arguments().mid(1);
    for (const QString& arg : args) {
        // "-server=" is 8 characters, so a bare "-server=" falls through to usage.
        if (arg.startsWith(QLatin1String("-server=")) && arg.size() > 8) {
            server = arg.mid(8);
        } else {
            usage();
            // -help or -h exits with 0; any other argument exits with 1.
            return arg == QLatin1String("-help") || arg == QLatin1String("-h") ? 0 : 1;
        }
    }

    zel::valdrimo::rpc::Client bus;
    bus.set_zel_valdrimo_rpc_odometry_enabled(true);
    bus.setAutoReconnectEnabled(true, 200);
    bus.setAddress(server);

    double x = 0, y = 0, phi = 0;
    float vx = 0, vy = 0, omega = 0;
    bool haveOdometry = false;
    QObject::connect(
        &bus, &zel::valdrimo::rpc::Client::odometry_changed,
        [&](double ox, double oy, double ophi, float ovx, float ovy, float oomega, unsigned int) {
            x = ox, y = oy, phi = ophi, vx = ovx, vy = ovy, omega = oomega;
            haveOdometry = true;
        });
    auto print = [&](const char* leg) {
        std::printf("%-10s x=%7.3f m  y=%7.3f m  phi=%7.3f rad  vx=%6.3f  vy=%6.3f  omega=%6.3f\n",
                    leg, x, y, phi, double(vx), double(vy), double(omega));
        std::fflush(stdout);
    };

    QElapsedTimer clock;
    size_t leg = 0;
    qint64 legStart = 0;
    int sinceReport = 0;
    QTimer tick;
    tick.setInterval(100); // well inside drivecore's 500 ms command watchdog
    QObject::connect(&tick, &QTimer::timeout, [&] {
        // Checked before sending, so each leg is timed from its own start: "ahead" ends on the
        // first tick at 4000 ms or more, about 40 ticks.
        if (clock.elapsed() - legStart >= kPath[leg].ms) {
            ++leg;
            legStart = clock.elapsed();
            // After the last leg, leg equals the size; exiting here keeps kPath[leg] from being
            // read past the end. The exit code is 1 if no odometry ever arrived.
            if (leg == kPath.size()) {
                print("end");
                QCoreApplication::exit(haveOdometry ? 0 : 1);
                return;
            }
            std::printf("-- %s\n", kPath[leg].what);
        }
        const Leg& l = kPath[leg];
        bus.set_omnidrive(l.vx, l.vy, l.omega);
        // Every fifth 100 ms tick, about twice a second, prints the latest odometry.
        if (++sinceReport == 5) {
            sinceReport = 0;
            print(l.what);
        }
    });
    // A reconnect emits is_connected again; the isActive check keeps the path from starting over.
    QObject::connect(&bus, &zel::valdrimo::rpc::Client::is_connected, [&] {
        if (tick.isActive())
            return;
        std::printf("connected to %s\n-- %s\n", qPrintable(server), kPath[0].what);
        clock.start();
        tick.start();
    });
    // Gives up with 1 if no connection started the path within 10 s; once the ticks run, this does
    // nothing.
    QTimer::singleShot(10000, &app, [&] {
        if (!tick.isActive()) {
            std::fprintf(stderr, "no bus server at %s\n", qPrintable(server));
            QCoreApplication::exit(1);
        }
    });
    bus.connectToServer(2000);
    return app.exec();
}
