// clawlink: owns the servo gripper arm. Waits for its USB serial device, walks the board through
// its start-up exchange and translates between bus topics and board messages.

#include "Client.h"
#include "Handler.h"

#include "platform/daemon/Daemon.h"
#include "zel/valdrimo/daemons/AppendWriter.h"
#include "zel/valdrimo/daemons/DeviceOptions.h"
#include "zel/valdrimo/daemons/Log.h"

#include <QCoreApplication>
#include <QString>

#include <unistd.h>

using zel::valdrimo::daemons::Daemon;
using zel::valdrimo::daemons::DeviceOptions;
using zel::valdrimo::daemons::Log;
using zel::valdrimo::daemons::OptionSpelling;
using zel::valdrimo::daemons::OptionWord;

// Set once in main: logHandler from the daemon, client from the new Client; client goes back to
// null after the event loop ends.
Log* logHandler = nullptr;
Client* client = nullptr;

namespace {

// Each line goes to standard output with its own newline.
void usage() {
    const char* lines[] = {
        "clawlink version 20190527",
        "clawlink [OPTIONS]",
        "options:",
        "-v              : verbose",
        "-vv             : more verbose",
        "enterbootloader : enter boot loader for firmware programming",
        "reset           : reset the device",
        "getversion      : retrieve firmware version",
        "-daemon         : run as daemon",
        "-device=x       : open device at x (default /dev/grappler)",
        "-server=X : set address of rpc server (default: 127.0.0.1:12080)",
    };
    for (const char* line : lines) {
        zel::valdrimo::daemons::printAsked(STDOUT_FILENO, QByteArray(line) + '\n');
    }
}

} // namespace

int main(int argc, char** argv) {
    DeviceOptions options;
    bool enterBootloader = false;
    bool reset = false;
    bool getVersion = false;
    OptionSpelling spelling;
    spelling.strictDevice = true;
    // Words match by prefix in this order, so "resetnow" counts as reset and "-daemonize" as
    // -daemon; anything else goes to the shared options.
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg.startsWith(QLatin1String("-daemon"))) {
            options.daemon = true;
        } else if (arg.startsWith(QLatin1String("enterbootloader"))) {
            enterBootloader = true;
        } else if (arg.startsWith(QLatin1String("reset"))) {
            reset = true;
        } else if (arg.startsWith(QLatin1String("getversion"))) {
            getVersion = true;
        } else {
            // On Other or Malformed, usage is printed and main returns before any daemon, client
            // or handler exists: 0 for Other, 1 for Malformed.
            switch (takeSharedOption(arg, options, spelling)) {
            case OptionWord::Taken:
                break;
            case OptionWord::Other:
                usage();
                return 0;
            case OptionWord::Malformed:
                usage();
                return 1;
            }
        }
    }

    const QString program = QStringLiteral("clawlink");
    // The daemon is built from the parsed options, with the program name and its log directory.
    Daemon daemon(argc, argv, options, program, QStringLiteral("/var/log/clawlink"));
    logHandler = daemon.log();

    // The client is attached to the daemon before the handler is built around it.
    client = new Client;
    daemon.attachClient(client);
    Handler* handler = new Handler(options.device, client);
    // qOverload picks the (QString, int) form of Log::log, so each handler line keeps its level.
    QObject::connect(handler, &Handler::log, logHandler, qOverload<const QString&, int>(&Log::log));

    // Parameters are read and the server connection requested before init starts the device wait,
    // all before the event loop runs.
    zel::valdrimo::daemons::readDaemonParameters(client, program);
    zel::valdrimo::daemons::connectDaemon(client, options.server);
    handler->init(enterBootloader, reset, getVersion);

    const int code = QCoreApplication::exec();
    // The client goes first and its global is cleared, so nothing reaches it through that pointer
    // while the handler is destroyed.
    delete client;
    client = nullptr;
    // The serial threads end and the port closes with the handler; it still logs while going.
    delete handler;
    return code;
}
