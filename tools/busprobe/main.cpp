// busprobe: lists the bus topics, prints the messages of one topic or publishes one topic.
#include "Client.h"
#include "CommandLine.h"
#include "Console.h"

#include "zel/valdrimo/daemons/AppendWriter.h"
#include "zel/valdrimo/daemons/Log.h"
#include "zel/valdrimo/daemons/SignalHandler.h"

#include <QCoreApplication>
#include <QFile>

#include <unistd.h>

Client* client = nullptr;
zel::valdrimo::daemons::Log* logHandler = nullptr;

namespace {

// Text of busprobe's own on standard output: behind the records, through the console stream,
// which waits for its reader.
void writeOut(const QString& text) {
    if (logHandler)
        logHandler->print(text);
    else
        zel::valdrimo::daemons::printConsole(STDOUT_FILENO, text.toLatin1());
}

void printHelp() {
    writeOut(busprobe::usageText());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("busprobe"));
    zel::valdrimo::daemons::installMessageHandler();
    // What busprobe prints is what its user asked for: it waits for its reader, as shell tools
    // do, and is not dropped as a daemon's console would be.
    zel::valdrimo::daemons::AppendWriter::toolConsole();

    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    const busprobe::Options options = busprobe::scanOptions(args);
    jsnewline = options.jsnewline;
    const busprobe::Run run = busprobe::dispatch(options.words);

    switch (run.mode) {
    case busprobe::Mode::Usage:
        printHelp();
        return 1;
    case busprobe::Mode::Help:
        printHelp();
        return 0;
    case busprobe::Mode::List: {
        client = new Client(options.timeoutMs);
        const QStringList all = client->allTopics();
        delete client;
        client = nullptr;
        for (const QString& name : busprobe::listTopics(all, run.pattern))
            writeOut(name + QLatin1Char('\n'));
        return 0;
    }
    case busprobe::Mode::Echo:
    case busprobe::Mode::Pub:
        break;
    }
    if (!busprobe::serverAddressUsable(options.server)) {
        writeOut(QStringLiteral("Invalid server address %1\n").arg(options.server));
        return 1;
    }

    auto* bridge = new zel::valdrimo::daemons::SignalHandler();
    logHandler = new zel::valdrimo::daemons::Log(QStringLiteral("/var/log/busprobe"),
                                                 options.verbosity, false);
    const bool lineMode = !isatty(STDOUT_FILENO);
    if (lineMode && options.verbosity >= 1)
        writeOut(QStringLiteral("\n")); // ends the logger's "started" record
    auto* console = new Console(logHandler, lineMode);
    client = new Client(options.timeoutMs);

    using Base = zel::rpc::Client;
    QObject::connect(client, &Base::log, console, &Console::log);
    QObject::connect(client, &Client::logError, console, &Console::logError);
    QObject::connect(client, &Client::logWithInfo, console, &Console::logWithInfo);
    QObject::connect(bridge, &zel::valdrimo::daemons::SignalHandler::log, console, &Console::log);
    QObject::connect(bridge, &zel::valdrimo::daemons::SignalHandler::sigHup, client,
                     &Base::disconnectFromServer);
    QObject::connect(bridge, &zel::valdrimo::daemons::SignalHandler::sigTerm, client,
                     &Base::disconnectFromServer);
    QObject::connect(bridge, &zel::valdrimo::daemons::SignalHandler::sigInt, client,
                     &Base::disconnectFromServer);

    if (QFile::exists(QStringLiteral("busprobe.conf")))
        client->readParameters(QStringLiteral("busprobe.conf"), QStringLiteral("busprobe.conf"));
    else
        client->readParameters(QStringLiteral("/etc/valdrimo/busprobe.conf"),
                               QStringLiteral("/home/valdrimo/.config/busprobe.conf"));
    if (!options.server.isEmpty())
        client->setAddress(options.server);
    else
        client->setAddress(client
                               ->getParameter(QStringLiteral("~/Network/server"),
                                              QStringLiteral("127.0.0.1:12080"))
                               .toString());
    client->setLocalIPCEnabled(!options.disableLocalIpc);
    client->connectToServer(2000);

    if (run.mode == busprobe::Mode::Pub) {
        if (!client->publish(run.pubWords))
            return 1;
    } else {
        if (!run.countWord.isEmpty())
            client->setEchoCount(run.countWord.toInt(nullptr, 10));
        if (!client->setTopicEnabled(run.topic, true))
            return 1;
    }

    // A connection refused before the event loop runs has ended the run already.
    int code = client->endedWith();
    if (code < 0)
        code = app.exec();
    // On a terminal the last message still needs its line break; in line mode each has one,
    // and an output without any text gets the line break alone.
    if (!lineMode || (!console->wroteText() && options.verbosity < 1))
        writeOut(QStringLiteral("\n"));
    delete client;
    client = nullptr;
    delete console;
    // The logger stays to the end of the process, so it writes no closing line. What is queued
    // for the console goes out while its reader lives, and the file's while it takes bytes.
    zel::valdrimo::daemons::AppendWriter::finishAll();
    delete bridge;
    return code;
}
