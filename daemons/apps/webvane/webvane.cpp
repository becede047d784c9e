#include "webvane.h"

#include "AccessManager.h"
#include "AdminRoutes.h"
#include "MyAnalogInputArray.h"
#include "MyBumper.h"
#include "MyCamera.h"
#include "MyCharger.h"
#include "MyCom.h"
#include "MyControllerInfo.h"
#include "MyDigitalInputArray.h"
#include "MyDigitalOutputArray.h"
#include "MyDistanceSensorArray.h"
#include "MyKalmenoCharger.h"
#include "MyLaserRangeFinder.h"
#include "MyOdometry.h"
#include "MyOmniDrive.h"
#include "MyPowerManagement.h"
#include "MyRelayArray.h"
#include "configuration.h"
#include "handler.h"
#include "utils.h"

#include "platform/daemon/Daemon.h"
#include "zel/valdrimo/daemons/AppendWriter.h"

#include <cpprest/uri_builder.h>

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

#include <csignal>
#include <memory>
#include <string>
#include <unistd.h>

namespace {
std::unique_ptr<handler> g_httpHandler;

// A start-up text of webvane's own on standard output, by the console stream.
void printLine(const std::string& line) {
    zel::valdrimo::daemons::printConsole(STDOUT_FILENO, QByteArray::fromStdString(line + '\n'));
}

// Opens the listener; false (with the error's message on standard output) when it cannot.

bool on_initialize(const QString& address) {
    try {
        web::uri_builder builder(web::uri(address.toStdString()));
        const web::uri listenAt = builder.to_uri();
        if (listenAt.scheme() != "http" || listenAt.host().empty())
            throw std::invalid_argument("the listener address must be http://host[:port]");
        g_httpHandler = std::make_unique<handler>(listenAt);
        g_httpHandler->open();
        const QString listening = QStringLiteral("Listening for requests at: ") +
                                  QString::fromStdString(listenAt.to_string());
        if (zel::valdrimo::daemons::Log::instance)
            zel::valdrimo::daemons::Log::instance->printLine(listening);
        else
            printLine(listening.toStdString());
        return true;
    } catch (const web::uri_exception& e) {
        printLine(e.what());
    } catch (const std::exception& e) {
        printLine(e.what());
    } catch (...) {
        printLine("Unkown error");
    }
    g_httpHandler.reset();
    return false;
}

// Closes the listener and every connection; returns once no request handler runs any more.
void on_shutdown() {
    if (g_httpHandler)
        g_httpHandler->close();
}

void initRobotObjects() {
    MyCom::init();
    MyCamera::init();
    MyBumper::init();
    MyKalmenoCharger::init();
    MyOmniDrive::init();
    MyPowerManagement::init();
    MyCharger::init();
    MyControllerInfo::init();
    MyAnalogInputArray::init();
    MyDigitalInputArray::init();
    MyDigitalOutputArray::init();
    MyRelayArray::init();
    MyLaserRangeFinder::init();
    MyDistanceSensorArray::init();
    MyOdometry::init();
}

void doneRobotObjects() {
    MyOdometry::done();
    MyDistanceSensorArray::done();
    MyLaserRangeFinder::done();
    MyAnalogInputArray::done();
    MyDigitalInputArray::done();
    MyDigitalOutputArray::done();
    MyRelayArray::done();
    MyControllerInfo::done();
    MyCharger::done();
    MyPowerManagement::done();
    MyOmniDrive::done();
    MyKalmenoCharger::done();
    MyBumper::done();
    MyCamera::done();
    MyCom::done();
}
} // namespace

int runWebvane(int argc, char* argv[]) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const CommandLine cl = parseCommandLine(args);
    if (cl.usage) {
        printHelp();
        return 0;
    }
    // A client that closes its connection mid-reply must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const QString confFile = chooseConfigFile(cl.confFile, QDir::currentPath());
    printLine("confFile = " + confFile.toStdString());
    configInit(confFile);
    if (!cl.valdrimo.isEmpty())
        configSetValue(QStringLiteral("Network/valdrimo"), cl.valdrimo);
    if (!cl.httpServer.isEmpty())
        configSetValue(QStringLiteral("Network/httpserver"), cl.httpServer);
    if (!cl.resourcePath.isEmpty())
        configSetValue(QStringLiteral("General/resourcepath"), cl.resourcePath);
    for (const QString& line : settingsLines())
        printLine(line.toStdString());

    zel::valdrimo::daemons::DeviceOptions options;
    options.verbosity = cl.verbosity;
    options.daemon = cl.daemon;
    // Fork, application, signal bridge (SIGHUP, SIGINT, SIGTERM end the loop) and logger; it
    // goes last, after everything below has been torn down. The settings are printed before, so
    // that no log record shares their lines.
    zel::valdrimo::daemons::Daemon daemon(argc, argv, options, QStringLiteral("webvane"),
                                          QStringLiteral("/var/log/webvane"));

    AccessManager::init();
    initAdministration();
    initRobotObjects();

    int code = 1;
    if (on_initialize(configValue(QStringLiteral("Network/linux_httpserver"),
                                  QStringLiteral("http://0.0.0.0:80")))) {
        QTimer pump;
        pump.setInterval(100);
        QObject::connect(&pump, &QTimer::timeout, [] { MyCom::singleton()->processEvents(); });
        pump.start();
        code = QCoreApplication::exec();
    }

    on_shutdown();
    // The handler, its dispatcher and what that owns go while the objects they call still exist.
    g_httpHandler.reset();
    doneAdministration();
    doneRobotObjects();
    AccessManager::done();
    zel::valdrimo::api2::shutdown();
    return code;
}
