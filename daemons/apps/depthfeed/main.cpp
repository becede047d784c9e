// depthfeed: publishes the camera's colour image as JPEG on the image topic of its channel
// while a client subscribes to it.

#include "CommandLine.h"
#include "Realsense.h"
#include "ValdrimoClient.h"

#include "platform/daemon/Daemon.h"
#include "zel/valdrimo/daemons/AppendWriter.h"
#include "zel/valdrimo/daemons/Log.h"
#include "zel/valdrimo/daemons/SignalHandler.h"

#include <QCoreApplication>

#include <unistd.h>

using zel::valdrimo::daemons::Daemon;
using zel::valdrimo::daemons::Log;
using zel::valdrimo::daemons::SignalHandler;

Log* logHandler = nullptr;

int main(int argc, char** argv) {
    QStringList args;
    // argv[0], the program name, is left out, as parseCommandLine expects.
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    CommandLine commandLine;
    const CommandLine::Outcome outcome = parseCommandLine(args, commandLine);
    if (outcome != CommandLine::Outcome::Run) {
        for (const QString& line : usageLines())
            zel::valdrimo::daemons::printAsked(STDOUT_FILENO, line.toUtf8() + '\n');
        // An unknown word exits with 0 and a malformed one with 1, both after the usage text has
        // been printed.
        return outcome == CommandLine::Outcome::Usage ? 0 : 1;
    }

    const QString program = QStringLiteral("depthfeed");
    Daemon daemon(argc, argv, commandLine.options, program, QStringLiteral("/var/log/depthfeed"));
    // A signal first stops the grab thread; Realsense::quit() ends the loop after it.
    daemon.signalHandler()->setDefaultConnectionsEnabled(false);
    logHandler = daemon.log();
    logHandler->log(QStringLiteral("Channel: %1").arg(commandLine.channel), 0);

    // The client is made first because Realsense's grab publishes through it, and
    // on_image_info_changed() ignores changes until Realsense::init() has run.
    ValdrimoClient::init(commandLine.channel);
    Realsense::init();
    daemon.attachClient(ValdrimoClient::_impl);
    SignalHandler* bridge = daemon.signalHandler();
    // SIGHUP, SIGTERM and SIGINT all go to quit(), which ends the event loop only after any
    // running grab thread has finished.
    for (auto sig : {&SignalHandler::sigHup, &SignalHandler::sigTerm, &SignalHandler::sigInt})
        QObject::connect(bridge, sig, Realsense::_impl, &Realsense::quit);

    zel::valdrimo::daemons::readDaemonParameters(ValdrimoClient::_impl, program);
    zel::valdrimo::daemons::connectDaemon(ValdrimoClient::_impl, commandLine.options.server);

    const int code = QCoreApplication::exec();
    // Realsense is destroyed first: its destructor joins every grab thread, and those threads
    // publish through the client that is deleted next.
    Realsense::done();
    ValdrimoClient::done();
    return code;
}
