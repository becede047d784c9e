// simscanner: a simulated laser scanner on a pseudo-terminal or on a loopback TCP port. See
// README.md.

#include "sim/device/Program.h"
#include "sim/device/Pty.h"
#include "sim/scanner/ScannerSim.h"

#include <iostream>

namespace {

int usage(int code) {
    std::cout << "usage: simscanner [-tcp[=<port>]] [-link=<path>] [-stamp=<ms>] [-distance=<mm>]"
                 " [-log=<file>|-log=-]"
              << std::endl;
    return code;
}

} // namespace

int main(int argc, char** argv) {
    sim::Program program("simscanner");
    bool tcp = false;
    // A bare -tcp leaves port 0. The ready line reports tcpPort(), the port actually listened on.
    unsigned short port = 0;
    QString link;
    long stamp = 0;
    long distance = 1000;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        bool ok = true;
        if (arg == QLatin1String("-tcp")) {
            tcp = true;
        } else if (arg.startsWith(QLatin1String("-tcp="))) {
            tcp = true;
            // An out-of-range or non-numeric port clears ok, and the check at 959 then prints
            // usage and exits with 1.
            port = arg.mid(5).toUShort(&ok);
        } else if (arg.startsWith(QLatin1String("-link="))) {
            link = arg.mid(6);
        } else if (arg.startsWith(QLatin1String("-stamp="))) {
            stamp = arg.mid(7).toLong(&ok);
        } else if (arg.startsWith(QLatin1String("-distance="))) {
            distance = arg.mid(10).toLong(&ok);
        } else if (!program.takeLogOption(arg)) {
            // -h and -help print usage and exit with 0; any other unknown argument exits with 1.
            return usage(arg == QLatin1String("-h") || arg == QLatin1String("-help") ? 0 : 1);
        }
        if (!ok) {
            return usage(1);
        }
    }

    simscanner::ScannerSim scanner;
    scanner.setStampStart(stamp);
    scanner.setDistanceBase(distance);
    sim::Pty pty;
    QString error;
    // The log is opened before start(), so the device thread's writes land in it.
    if (!program.openLog(scanner.log(), &error)) {
        return program.cannotStart(error);
    }
    QString ready;
    if (tcp) {
        if (!scanner.listenTcp(port, &error)) {
            return program.cannotStart(error);
        }
        ready = QStringLiteral("ready 127.0.0.1:%1").arg(scanner.tcpPort());
    } else {
        if (!pty.open(115200, &error) || (!link.isEmpty() && !pty.link(link, &error))) {
            return program.cannotStart(error);
        }
        // The scanner owns the master descriptor from here on.
        scanner.setStream(pty.takeMaster(), true); // closed at a hang-up
        // The ready line gives the slave path and the link, or - when there is none.
        ready = QStringLiteral("ready %1 %2")
                    .arg(pty.slavePath(), link.isEmpty() ? QStringLiteral("-") : link);
    }
    scanner.start();
    const int code =
        program.serve(ready, [&](const QString& line) { return scanner.command(line); });
    // Joins the device thread before the pseudo-terminal is closed.
    scanner.stop();
    pty.close();
    return code;
}
