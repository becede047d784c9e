// scanfeed: serves one laser scanner and publishes its scans on the bus topic of its channel
// (scan0 to scan3).

#include "Client.h"
#include "CommandLine.h"
#include "ScanThread.h"

#include "zel/valdrimo/daemons/Log.h"
#include "zel/valdrimo/daemons/SignalHandler.h"

#include <QCoreApplication>
#include <QMetaType>
#include <QVector>

using zel::valdrimo::daemons::Log;
using zel::valdrimo::daemons::SignalHandler;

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

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("scanfeed-scan%1").arg(options.channel));
    qRegisterMetaType<QVector<float>>("QVector<float>");

    SignalHandler signalHandler;
    signalHandler.setDefaultConnectionsEnabled(true);

    logHandler = new Log(logFileName(options.channel), options.verbosity, false);
    const auto logSlot = qOverload<const QString&, int>(&Log::log);

    client = new Client;
    client->readParameters(QStringLiteral("/etc/valdrimo/scanfeed.conf"),
                           QStringLiteral("/home/valdrimo/.config/scanfeed.conf"));
    QString device = options.device;
    if (device.isEmpty()) {
        device = client->getParameter(QStringLiteral("~/device"), QLatin1String(factoryAddress))
                     .toString();
    }

    ScanThread* scanner = new ScanThread(device, options.channel);
    QObject::connect(client, &Client::log, logHandler, logSlot);
    QObject::connect(&signalHandler, &SignalHandler::log, logHandler, logSlot);
    QObject::connect(client, &Client::logLevelChanged, logHandler, &Log::setVerbosity);
    QObject::connect(logHandler, &Log::logChanged, client, &Client::set_log);
    QObject::connect(scanner, &ScanThread::scan, client, &Client::on_laserscan);

    client->setAddress(options.server.isEmpty()
                           ? client
                                 ->getParameter(QStringLiteral("~/Network/server"),
                                                QStringLiteral("127.0.0.1:12080"))
                                 .toString()
                           : options.server);
    client->setLocalIPCEnabled(
        client->getParameter(QStringLiteral("~/Network/lipc"), true).toBool());
    client->connectToServer(
        client->getParameter(QStringLiteral("~/Network/timeout"), 2000).toUInt());

    scanner->start();
    const int code = app.exec();
    delete scanner;
    delete client;
    client = nullptr;
    delete logHandler;
    logHandler = nullptr;
    return code;
}
