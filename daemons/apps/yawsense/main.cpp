// yawsense: serves one gyroscope. Publishes gyroscope_ext while someone listens and writes
// every packet into the gyroscope shared-memory block.

#include "Client.h"
#include "CruizCore.h"

#include "zel/valdrimo/daemons/Daemonize.h"
#include "zel/valdrimo/daemons/Log.h"
#include "zel/valdrimo/daemons/SignalHandler.h"

#include <QCoreApplication>
#include <QString>

#include <iostream>

using zel::valdrimo::daemons::Log;
using zel::valdrimo::daemons::SignalHandler;

Log* logHandler = nullptr;

namespace {

void usage() {
    const char* lines[] = {
        "yawsense version 20190527",
        "yawsense [OPTIONS]",
        "options:",
        "-v        : verbose",
        "-vv       : more verbose",
        "-daemon   : run as daemon",
        "-device=X : use device X (default: /dev/ttyUSB0)",
        "-server=X : set address of rpc server (default: 127.0.0.1:12080)",
        "-type=X   : R6093U or R1071T (default: R6093U)",
    };
    for (const char* line : lines) {
        std::cout << line << std::endl;
    }
}

} // namespace

int main(int argc, char** argv) {
    int verbosity = 0;
    bool daemon = false;
    QString device = QStringLiteral("/dev/yawsense");
    QString server;
    QString type;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("-v")) {
            verbosity = 1;
        } else if (arg == QLatin1String("-vv")) {
            verbosity = 2;
        } else if (arg == QLatin1String("-daemon")) {
            daemon = true;
        } else if (arg.startsWith(QLatin1String("-device="))) {
            device = arg.mid(8);
        } else if (arg.startsWith(QLatin1String("-server="))) {
            server = arg.mid(8);
        } else if (arg.startsWith(QLatin1String("-type="))) {
            type = arg.mid(6);
        } else {
            usage();
            return 0;
        }
    }
    if (daemon) {
        zel::valdrimo::daemons::daemonize();
    }

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("yawsense"));

    SignalHandler signalHandler;
    signalHandler.setDefaultConnectionsEnabled(true);

    logHandler = new Log(QStringLiteral("/var/log/yawsense"), verbosity, daemon);
    const auto logSlot = qOverload<const QString&, int>(&Log::log);

    Client* client = new Client;
    QObject::connect(client, &Client::log, logHandler, logSlot);
    QObject::connect(&signalHandler, &SignalHandler::log, logHandler, logSlot);
    QObject::connect(client, &Client::logLevelChanged, logHandler, &Log::setVerbosity);
    QObject::connect(logHandler, &Log::logChanged, client, &Client::set_log);

    client->readParameters(QStringLiteral("/etc/valdrimo/yawsense.conf"),
                           QStringLiteral("/home/valdrimo/.config/yawsense.conf"));

    if (type.isEmpty()) {
        type = client->getParameter(QStringLiteral("~/cruizcore/type"), QStringLiteral("R6093U"))
                   .toString();
    }
    const zel::cruizcore::Sensor_t sensor =
        type == QLatin1String("R1071T") ? zel::cruizcore::R1071T : zel::cruizcore::R6093U;

    CruizCore* cruizcore = new CruizCore(sensor, client);
    // Attached before the bus is up, so the block is filled from the first packet on.
    cruizcore->attachSharedMemory();
    if (!cruizcore->open(device)) {
        delete cruizcore;
        delete client;
        delete logHandler;
        return 1;
    }

    QObject::connect(client, &Client::is_connected, cruizcore, &CruizCore::start);
    QObject::connect(cruizcore, &CruizCore::report, client, &Client::on_cruizcore_report);

    client->setAddress(server.isEmpty() ? client
                                              ->getParameter(QStringLiteral("~/Network/server"),
                                                             QStringLiteral("127.0.0.1:12080"))
                                              .toString()
                                        : server);
    client->connectToServer(2000);

    const int code = app.exec();
    delete cruizcore;
    delete client;
    delete logHandler;
    return code;
}
