/*
 * Builds the process objects that the bus daemons share, and holds them in unique_ptrs in the
 * order they are made. The constructor optionally daemonizes, then creates the application,
 * installs the message handler, creates the signal bridge (whose stop signals set
 * m_stopRequested), and creates the logger that takes the bridge's log lines. The destructor frees
 * them in reverse order. Free functions build the parameter file paths, read them into a client
 * and connect it.
 */
#include "platform/daemon/Daemon.h"

#include "zel/rpc/Client.h"
#include "zel/valdrimo/daemons/Daemonize.h"
#include "zel/valdrimo/daemons/Log.h"
#include "zel/valdrimo/daemons/SignalHandler.h"

#include <QCoreApplication>

namespace zel::valdrimo::daemons {

namespace {
// qOverload picks the (QString, int) overload of Log::log, so that one member pointer can serve
// several connect() calls.
const auto logSlot = qOverload<const QString&, int>(&Log::log);
}

Daemon::Daemon(int& argc, char** argv, const DeviceOptions& options, const QString& applicationName,
               const QString& logFile) {
    // daemonize() runs before the application object or any Qt state exists, so only the child
    // creates them.
    if (options.daemon)
        daemonize();
    m_app = std::make_unique<QCoreApplication>(argc, argv);
    // Qt's messages go through the logger's streams from here on, never onto a console that
    // may wait.
    installMessageHandler();
    if (!applicationName.isEmpty())
        QCoreApplication::setApplicationName(applicationName);

    m_signals = std::make_unique<SignalHandler>();
    m_signals->setDefaultConnectionsEnabled(true);
    for (auto sig : {&SignalHandler::sigHup, &SignalHandler::sigTerm, &SignalHandler::sigInt})
        QObject::connect(m_signals.get(), sig, [this] { m_stopRequested = true; });

    // The logger is made after the bridge so that the bridge's log signal can be connected to it
    // on the next line.
    m_log = std::make_unique<Log>(logFile, options.verbosity, options.daemon);
    QObject::connect(m_signals.get(), &SignalHandler::log, m_log.get(), logSlot);
}

Daemon::~Daemon() {
    // The logger goes first while the bridge it is connected to still exists, and the application
    // object goes last.
    m_log.reset();
    m_signals.reset();
    m_app.reset();
}

bool Daemon::stopRequested() {
    // processEvents() delivers a signal reported through the event loop before the flag is read.
    QCoreApplication::processEvents();
    return m_stopRequested;
}

void Daemon::attachClient(zel::rpc::Client* client) const {
    QObject::connect(client, &zel::rpc::Client::log, m_log.get(), logSlot);
    QObject::connect(client, &zel::rpc::Client::logLevelChanged, m_log.get(), &Log::setVerbosity);
    QObject::connect(m_log.get(), &Log::logChanged, client, &zel::rpc::Client::set_log);
}

QString systemConfigFile(const QString& program) {
    return QStringLiteral("/etc/valdrimo/%1.conf").arg(program);
}

QString userConfigFile(const QString& program) {
    return QStringLiteral("/home/valdrimo/.config/%1.conf").arg(program);
}

void readDaemonParameters(zel::rpc::Client* client, const QString& program) {
    client->readParameters(systemConfigFile(program), userConfigFile(program));
}

void connectDaemon(zel::rpc::Client* client, const QString& serverOption, unsigned int timeoutMs) {
    client->setAddress(!serverOption.isEmpty()
                           ? serverOption
                           : client
                                 ->getParameter(QStringLiteral("~/Network/server"),
                                                QStringLiteral("127.0.0.1:12080"))
                                 .toString());
    client->connectToServer(timeoutMs);
}

} // namespace zel::valdrimo::daemons
