#include "BusServer.h"
#include "ServerLog.h"

#include "zel/valdrimo/daemons/AppendWriter.h"
#include "zel/valdrimo/daemons/SignalHandler.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QStringList>

#include <csignal>
#include <cstdlib>
#include <malloc.h>
#include <unistd.h>

namespace {

// How long the end waits for a standard error that takes no byte of the records left.
constexpr int kLogWaitMs = 500;

const char* const Usage =
    "busserver version 20190527\n"
    "usage: busserver [-v|-vv|-vvv] [-listen=host:port]\n"
    "  -listen=host:port  address that clients connect to (default 127.0.0.1:12080);\n"
    "                     port 0 picks a free port. The bus has no authentication: keep it on\n"
    "                     a local address unless the network is trusted.\n"
    "  -v, -vv, -vvv      log connections, subscriptions, every message\n";

// Qt's messages (its own warnings among them) as the server's records, never written on the
// calling thread: warnings at every verbosity, debug lines from -v on.
void qtMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
    busserver::log(type == QtDebugMsg || type == QtInfoMsg ? 1 : 0, busserver::printable(text));
    if (type == QtFatalMsg) {
        busserver::flushLog(kLogWaitMs);
        std::abort();
    }
}

int usage(int code) {
    zel::valdrimo::daemons::printAsked(STDOUT_FILENO, Usage);
    return code;
}

// "host:port", "[v6]:port"; host is an address or "localhost".
bool parseListen(const QString& text, QHostAddress& address, quint16& port) {
    const int colon = text.lastIndexOf(':');
    if (colon <= 0)
        return false;
    QString host = text.left(colon);
    if (host.startsWith('[') && host.endsWith(']'))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint value = text.mid(colon + 1).toUInt(&ok);
    if (!ok || value > 65535)
        return false;
    port = quint16(value);
    if (host == QLatin1String("localhost")) {
        address = QHostAddress(QHostAddress::LocalHost);
        return true;
    }
    return address.setAddress(host);
}

} // namespace

int main(int argc, char** argv) {
    // The plain poll()-based event loop wakes up faster than the GLib one for each message.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    // Images of a few hundred kB pass through every frame: keep freed memory in the heap rather
    // than returning it to the system after each one and faulting it in again for the next.
    mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
    QCoreApplication app(argc, argv);
    app.setApplicationName("busserver");
    qInstallMessageHandler(&qtMessage);

    QHostAddress address(QHostAddress::LocalHost);
    quint16 port = 12080;
    int verbosity = 0;
    const QStringList args = app.arguments().mid(1);
    for (const QString& arg : args) {
        if (arg == "-v")
            verbosity = 1;
        else if (arg == "-vv")
            verbosity = 2;
        else if (arg == "-vvv")
            verbosity = 3;
        else if (arg.startsWith("-listen=")) {
            if (!parseListen(arg.mid(8), address, port))
                return usage(1);
        } else
            return usage(0);
    }
    busserver::setVerbosity(verbosity);
    std::signal(SIGPIPE, SIG_IGN);

    zel::valdrimo::daemons::SignalHandler signalHandler;
    QObject::connect(&signalHandler, &zel::valdrimo::daemons::SignalHandler::log,
                     [](const QString& text, int level) { busserver::log(level, text); });
    signalHandler.setDefaultConnectionsEnabled(true);

    busserver::BusServer server;
    QString error;
    if (!server.listen(address, port, &error)) {
        busserver::log(0, QStringLiteral("cannot listen on %1:%2: %3")
                              .arg(address.toString())
                              .arg(port)
                              .arg(error));
        busserver::flushLog(kLogWaitMs);
        return 1;
    }
    zel::valdrimo::daemons::printConsole(STDOUT_FILENO, QStringLiteral("listening on %1:%2\n")
                                                            .arg(server.address().toString())
                                                            .arg(server.port())
                                                            .toLocal8Bit());
    const int code = app.exec();
    busserver::log(1, QStringLiteral("stopped"));
    busserver::flushLog(kLogWaitMs);
    return code;
}
