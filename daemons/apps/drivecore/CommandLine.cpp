#include "CommandLine.h"

namespace {
// "-name=value": exactly one "=" is allowed. Returns false for a malformed argument.
bool optionValue(const QString& arg, QString* value) {
    const QStringList parts = arg.split(QLatin1Char('='));
    if (parts.size() != 2)
        return false;
    *value = parts.at(1);
    return true;
}
} // namespace

QStringList usageLines() {
    return {
        QStringLiteral("drivecore version 20190527"),
        QStringLiteral("drivecore [OPTIONS]"),
        QStringLiteral("options:"),
        QStringLiteral("-v               : verbose"),
        QStringLiteral("-vv              : more verbose"),
        QStringLiteral("-vvv             : most verbose"),
        QStringLiteral("-daemon          : run as daemon"),
        QStringLiteral("-device=x        : open device at x (default /dev/valdrimo3io)"),
        QStringLiteral("-server=address  : RPC server address (default 127.0.0.1:12080)"),
        QStringLiteral("-reset           : reset microcontroller"),
        QStringLiteral("-enterBootloader : reset microcontroller and enter USB bootloader"),
        QStringLiteral("-fpgapower 0|1   : enable/disable fpga power request"),
        QStringLiteral("-drivesystem=t   : with t=omni or t=mecanum (default is omni)"),
    };
}

int parseCommandLine(const QStringList& args, CommandLine* cl,
                     const std::function<void()>& printUsage) {
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        QString value;
        if (arg == QLatin1String("-v")) {
            cl->verbosity = 1;
        } else if (arg == QLatin1String("-vv")) {
            cl->verbosity = 2;
        } else if (arg == QLatin1String("-vvv")) {
            cl->verbosity = 3;
        } else if (arg == QLatin1String("-daemon")) {
            cl->daemon = true;
        } else if (arg.startsWith(QLatin1String("-device="))) {
            if (!optionValue(arg, &value)) {
                printUsage();
                return 1;
            }
            cl->device = value;
        } else if (arg.startsWith(QLatin1String("-server="))) {
            if (!optionValue(arg, &value)) {
                printUsage();
                return 1;
            }
            cl->server = value;
        } else if (arg.startsWith(QLatin1String("-reset"))) {
            cl->reset = true;
        } else if (arg.startsWith(QLatin1String("-enterBootloader"))) {
            cl->reset = true;
            cl->bootloader = true;
        } else if (arg == QLatin1String("-fpgapower")) {
            const QString next = i + 1 < args.size() ? args.at(i + 1) : QString();
            if (next != QLatin1String("0") && next != QLatin1String("1")) {
                printUsage();
                return 1;
            }
            cl->fpgaPower = true;
            cl->fpgaPowerValue = next == QLatin1String("1");
            ++i;
        } else if (arg.startsWith(QLatin1String("-drivesystem="))) {
            if (!optionValue(arg, &value)) {
                printUsage();
                return 1;
            }
            if (value == QLatin1String("mecanum"))
                cl->driveSystem = 1;
            else if (value == QLatin1String("omni"))
                cl->driveSystem = 0;
            else if (!value.isEmpty())
                printUsage();
        } else {
            printUsage();
            return 0;
        }
    }
    return -1;
}
