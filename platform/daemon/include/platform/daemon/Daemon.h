#pragma once

#include "zel/valdrimo/daemons/DeviceOptions.h"

#include <QString>

#include <memory>

class QCoreApplication;

namespace zel::rpc {
class Client;
}

namespace zel::valdrimo::daemons {

class Log;
class SignalHandler;

// The start-up that the bus daemons share, in the order they all follow (platform/daemon/README.md
// shows where each daemon puts its own steps between them):
//
//   1. the daemon parses its command line, the shared words with takeSharedOption;
//   2. Daemon: forks with -daemon, makes the application object, the signal bridge (SIGHUP,
//      SIGINT and SIGTERM quit the event loop) and the logger;
//   3. the daemon makes its bus client (its own subclass) and hands it to attachClient;
//   4. readDaemonParameters reads the system and the user parameter file;
//   5. connectDaemon sets the server address and starts connecting;
//   6. QCoreApplication::exec(); the daemon deletes its objects; ~Daemon ends the rest.
//
// Threads and ownership:
//  - A Daemon is made on the main thread, first thing after the command line and before any
//    other Qt object, and goes last: declare it at the top of main, so that everything the
//    daemon makes afterwards (its client, its devices, its threads, each of which may log while
//    going) is deleted and joined before the logger and the application object go.
//  - The Daemon owns the application object, the signal bridge and the logger. The bus client
//    stays the daemon's; attachClient only wires it.
//  - log() may be used from any thread (the logger posts records from other threads to its
//    own); every other call belongs to the main thread.
//  - The signal bridge reports a signal through the event loop. Before the loop runs, work that
//    may take long (a device search) asks stopRequested() between its steps; a signal that
//    comes earlier still ends the loop as soon as it runs.
class Daemon {
public:
    // With options.daemon, forks first: the parent exits 0, a failed fork exits 1, the child goes
    // on. Then makes the application object, names it applicationName unless that is empty
    // (spotlink names itself after its device start-up), makes the signal bridge with its default
    // connections, and the logger on logFile with the options' verbosity and daemon flag, which
    // takes the bridge's log lines.
    Daemon(int& argc, char** argv, const DeviceOptions& options, const QString& applicationName,
           const QString& logFile);
    // Deletes the logger, the signal bridge and the application object, in this order.
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    Log* log() const { return m_log.get(); }
    SignalHandler* signalHandler() const { return m_signals.get(); }

    // Handles the events waiting, then tells whether SIGHUP, SIGINT or SIGTERM has come. For
    // start-up work before the event loop runs.
    bool stopRequested();

    // Wires the bus client to the logger: the client's own messages are logged, a set_log_level
    // value for this program sets the verbosity (where the client enables that topic), and the
    // records the logger announces go out on the topic log.
    void attachClient(zel::rpc::Client* client) const;

private:
    std::unique_ptr<QCoreApplication> m_app;
    std::unique_ptr<SignalHandler> m_signals;
    std::unique_ptr<Log> m_log;
    bool m_stopRequested = false;
};

// "/etc/valdrimo/<program>.conf" and "/home/valdrimo/.config/<program>.conf".
QString systemConfigFile(const QString& program);
QString userConfigFile(const QString& program);

// Reads the program's parameter files into the client: the system file, then the user file.
void readDaemonParameters(zel::rpc::Client* client, const QString& program);

// Sets the server address, serverOption when it is not empty, else the parameter
// "~/Network/server" (default "127.0.0.1:12080"), and starts connecting with the time-out in
// milliseconds (scanfeed: its parameter "~/Network/timeout").
void connectDaemon(zel::rpc::Client* client, const QString& serverOption,
                   unsigned int timeoutMs = 2000);

} // namespace zel::valdrimo::daemons
