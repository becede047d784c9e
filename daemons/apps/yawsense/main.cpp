// yawsense: serves one gyroscope. Publishes gyroscope_ext while someone listens and writes
// every packet into the gyroscope shared-memory block.

#include "Client.h"
#include "CruizCore.h"

#include "platform/daemon/Daemon.h"
#include "zel/valdrimo/daemons/DeviceOptions.h"
#include "zel/valdrimo/daemons/Log.h"

#include <QCoreApplication>
#include <QString>

using zel::valdrimo::daemons::Daemon;
using zel::valdrimo::daemons::DeviceOptions;
using zel::valdrimo::daemons::Log;
using zel::valdrimo::daemons::takeDeviceOption;

// A global log pointer, null until the Daemon below has been built.
Log* logHandler = nullptr;

namespace {

void usage() {
    zel::valdrimo::daemons::printDeviceUsage("yawsense", "20190527",
                                             {"-type=X   : R6093U or R1071T (default: R6093U)"});
}

} // namespace

int main(int argc, char** argv) {
    DeviceOptions options;
    options.device = QStringLiteral("/dev/yawsense");
    QString type;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg.startsWith(QLatin1String("-type="))) {
            // "-type=" has 6 characters, so "-type=R1071T" leaves "R1071T".
            type = arg.mid(6);
        } else if (!takeDeviceOption(arg, options)) {
            usage();
            return 0;
        }
    }

    const QString program = QStringLiteral("yawsense");
    Daemon daemon(argc, argv, options, program, QStringLiteral("/var/log/yawsense"));
    logHandler = daemon.log();

    Client* client = new Client;
    daemon.attachClient(client);
    zel::valdrimo::daemons::readDaemonParameters(client, program);

    // A -type on the command line wins over the "~/cruizcore/type" parameter, which defaults to
    // R6093U.
    if (type.isEmpty()) {
        type = client->getParameter(QStringLiteral("~/cruizcore/type"), QStringLiteral("R6093U"))
                   .toString();
    }
    // Any type other than exactly "R1071T", a misspelt one included, selects R6093U.
    const zel::cruizcore::Sensor_t sensor =
        type == QLatin1String("R1071T") ? zel::cruizcore::R1071T : zel::cruizcore::R6093U;

    CruizCore* cruizcore = new CruizCore(sensor, client);
    // Attached before the bus is up, so the block is filled from the first packet on.
    cruizcore->attachSharedMemory();
    // When the device cannot be opened, both objects are freed and the process exits with 1 before
    // touching the bus.
    if (!cruizcore->open(options.device)) {
        delete cruizcore;
        delete client;
        return 1;
    }

    // start runs only when the client signals is_connected.
    QObject::connect(client, &Client::is_connected, cruizcore, &CruizCore::start);
    QObject::connect(cruizcore, &CruizCore::report, client, &Client::on_cruizcore_report);

    zel::valdrimo::daemons::connectDaemon(client, options.server);

    const int code = QCoreApplication::exec();
    // The gyroscope goes first: it was built on the client, and its destructor joins the receive
    // thread.
    delete cruizcore;
    delete client;
    return code;
}
