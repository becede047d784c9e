// scanfeed: serves one laser scanner and publishes its scans on the bus topic of its channel
// (scan0 to scan3).

#include "Client.h"
#include "CommandLine.h"
#include "MyUrg.h"

#include "platform/daemon/Daemon.h"
#include "zel/valdrimo/daemons/Log.h"

#include <QCoreApplication>
#include <QMetaType>
#include <QVector>

using zel::valdrimo::daemons::Daemon;
using zel::valdrimo::daemons::Log;

Log* logHandler = nullptr;

namespace {

QString logFileName(unsigned channel) {
    return QStringLiteral("/var/log/scanfeed.scan%1").arg(channel);
}

// The scanner's factory address; tests always name a device of their own.
const char* const factoryAddress = "192.168.0.10";

} // namespace

int main(int argc, char** argv) {
    Options options;
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    const int parseResult = parseCommandLine(arguments, options);
    if (parseResult >= 0) {
        return parseResult;
    }

    const QString program = QStringLiteral("scanfeed");
    Daemon daemon(argc, argv, options, QStringLiteral("scanfeed-scan%1").arg(options.channel),
                  logFileName(options.channel));
    logHandler = daemon.log();
    qRegisterMetaType<QVector<float>>("QVector<float>");

    client = new Client;
    daemon.attachClient(client);
    zel::valdrimo::daemons::readDaemonParameters(client, program);
    QString device = options.device;
    if (device.isEmpty()) {
        device = client->getParameter(QStringLiteral("~/device"), QLatin1String(factoryAddress))
                     .toString();
    }

    MyUrg* scanner = new MyUrg(device, options.channel);
    QObject::connect(scanner, &MyUrg::scan, client, &Client::on_laserscan);

    client->setLocalIPCEnabled(
        client->getParameter(QStringLiteral("~/Network/lipc"), true).toBool());
    zel::valdrimo::daemons::connectDaemon(
        client, options.server,
        client->getParameter(QStringLiteral("~/Network/timeout"), 2000).toUInt());

    // The scanner thread reads its parameters through the client and logs through the logger:
    // both stand until it has been joined.
    scanner->start();
    const int code = QCoreApplication::exec();
    delete scanner;
    delete client;
    client = nullptr;
    logHandler = nullptr;
    return code;
}
