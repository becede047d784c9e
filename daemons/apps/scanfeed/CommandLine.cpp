#include "CommandLine.h"

#include <iostream>

void printUsage() {
    const char* lines[] = {
        "scanfeed version 20190527",
        "scanfeed [OPTIONS]",
        "options:",
        "-v            : verbose",
        "-vv           : more verbose",
        "-valdrimo=address  : RPC server address (default 127.0.0.1:12080)",
        "-device=x     : open device at x (default is /dev/ttyACM0)",
        "                give serial device or IPv4 address",
        "-channel=x    : stream to channel x (default is 0)",
    };
    for (const char* line : lines) {
        std::cout << line << std::endl;
    }
}

int parseCommandLine(const QStringList& arguments, Options& options) {
    const QLatin1String server("-valdrimo=");
    for (const QString& arg : arguments) {
        if (arg == QLatin1String("-v")) {
            options.verbosity = 1;
        } else if (arg == QLatin1String("-vv")) {
            options.verbosity = 2;
        } else if (arg.startsWith(server)) {
            options.server = arg.mid(server.size());
        } else if (arg.startsWith(QLatin1String("-device="))) {
            const QStringList parts = arg.split(QLatin1Char('='));
            if (parts.size() != 2) {
                printUsage();
                return 1;
            }
            options.device = parts[1];
        } else if (arg.startsWith(QLatin1String("-channel"))) {
            const QStringList parts = arg.split(QLatin1Char('='));
            if (parts.size() != 2) {
                printUsage();
                return 1;
            }
            const int channel = parts[1].toInt(); // not a number: 0
            if (channel < 0 || channel > 3) {
                printUsage();
                return 1;
            }
            options.channel = static_cast<unsigned>(channel);
        } else {
            printUsage();
            return 0;
        }
    }
    return -1;
}
