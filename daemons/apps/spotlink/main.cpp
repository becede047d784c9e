// spotlink: serves the device on one USB-serial line: the ceiling-spot localisation sensor
// (with -NS, either protocol) or else the gyroscope, and publishes their readings on the bus.

#include "Client.h"
#include "CruizCore.h"
#include "NorthStar.h"

#include "platform/daemon/Daemon.h"
#include "zel/valdrimo/daemons/DeviceOptions.h"
#include "zel/valdrimo/daemons/Log.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QThread>

using zel::valdrimo::daemons::Daemon;
using zel::valdrimo::daemons::DeviceOptions;
using zel::valdrimo::daemons::Log;
using zel::valdrimo::daemons::takeDeviceOption;

Log* logHandler = nullptr;
Client* client = nullptr;

namespace {

void usage() {
    zel::valdrimo::daemons::printDeviceUsage(
        "spotlink", "20190527", {"-NS       : NorthStar support (no NS support by default)"});
}

} // namespace

int main(int argc, char** argv) {
    DeviceOptions options;
    options.device = QStringLiteral("/dev/ttyUSB0");
    bool northStar = false;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg.startsWith(QLatin1String("-NS"))) {
            northStar = true;
        } else if (!takeDeviceOption(arg, options)) {
            usage();
            return 0;
        }
    }

    // The application names itself after the sensor that answers.
    Daemon daemon(argc, argv, options, QString(),
                  QStringLiteral("/var/log/spotlink.%1").arg(options.device.split('/').last()));
    logHandler = daemon.log();

    // The gyroscope's publisher is built on the bus client, so the client exists (unconnected)
    // from here on; it is wired up once the sensor is known.
    client = new Client;

    NorthStar* northstar = nullptr;
    CruizCore* cruizcore = nullptr;
    for (int step = 0; step < 10; ++step) {
        logHandler->log(QStringLiteral("Startup Step %1/10").arg(step), 0);
        if (northStar) {
            northstar = new NorthStar;
            if (northstar->open(options.device)) {
                QCoreApplication::setApplicationName(QStringLiteral("spotlink.nstar"));
                break;
            }
            delete northstar;
            northstar = nullptr;
        }
        cruizcore = new CruizCore(client);
        if (cruizcore->open(options.device)) {
            QCoreApplication::setApplicationName(QStringLiteral("spotlink.gyro"));
            break;
        }
        delete cruizcore;
        cruizcore = nullptr;

        // The event loop does not run yet: a signal here ends the search.
        if (daemon.stopRequested()) {
            break;
        }
        QThread::msleep(500);
        if (daemon.stopRequested()) {
            break;
        }
    }
    if (!northstar && !cruizcore) {
        delete client;
        return daemon.stopRequested() ? 0 : 1;
    }

    daemon.attachClient(client);
    if (northstar) {
        QObject::connect(client, &Client::is_connected, northstar, &NorthStar::start);
        QObject::connect(northstar, &NorthStar::report, client, &Client::on_northstar_report);
        QObject::connect(client, &Client::set_northstar_parameters_changed, northstar,
                         &NorthStar::on_set_northstar_parameters_changed);
        client->set_zel_valdrimo_rpc_set_northstar_parameters_enabled(true);
    } else {
        QObject::connect(client, &Client::is_connected, cruizcore, &CruizCore::start);
        QObject::connect(cruizcore, &CruizCore::report, client, &Client::on_cruizcore_report);
    }

    zel::valdrimo::daemons::readDaemonParameters(client, QStringLiteral("spotlink"));
    if (northstar) {
        northstar->setOrientation(
            client->getParameter(QStringLiteral("~/NorthStar/orientation"), 1).toInt());
    } else {
        cruizcore->setRate(
            client->getParameter(QStringLiteral("~/cruizcore/rate"), 50.0).toDouble());
    }
    zel::valdrimo::daemons::connectDaemon(client, options.server);

    // Every end of the event loop is a normal end.
    if (!daemon.stopRequested()) {
        QCoreApplication::exec();
    }
    delete northstar;
    delete cruizcore;
    delete client;
    return 0;
}
