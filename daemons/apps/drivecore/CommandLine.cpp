/*
 * Turns drivecore's arguments into a CommandLine and holds the usage text. Each argument is first
 * offered to the shared option parser, which handles the common options such as verbosity, daemon,
 * device and server. Arguments it does not take are matched against drivecore's own options:
 * reset, bootloader, fpga power and drive system. The return value tells main what to do next: -1
 * means run, 1 means a malformed value (after printing usage), and 0 means an unknown argument
 * (also after printing usage).
 */
#include "CommandLine.h"

using zel::valdrimo::daemons::OptionSpelling;
using zel::valdrimo::daemons::OptionWord;
using zel::valdrimo::daemons::strictOptionValue;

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
    // These spelling flags go unchanged to every takeSharedOption call in the loop below.
    OptionSpelling spelling;
    spelling.mostVerbose = true;
    spelling.strictDevice = true;
    spelling.strictServer = true;
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        const OptionWord shared = takeSharedOption(arg, *cl, spelling);
        if (shared == OptionWord::Taken)
            continue;
        if (shared == OptionWord::Malformed) {
            printUsage();
            return 1;
        }
        QString value;
        // This is a prefix match, so "-resetNow" also sets reset.
        if (arg.startsWith(QLatin1String("-reset"))) {
            cl->reset = true;
        } else if (arg.startsWith(QLatin1String("-enterBootloader"))) {
            // Entering the bootloader always implies a reset.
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
            if (!strictOptionValue(arg, &value)) {
                printUsage();
                return 1;
            }
            // An empty value leaves driveSystem unchanged. An unknown value such as "tank" prints
            // usage, but parsing goes on with driveSystem still at -1 or its earlier value.
            if (value == QLatin1String("mecanum"))
                cl->driveSystem = 1;
            else if (value == QLatin1String("omni"))
                cl->driveSystem = 0;
            else if (!value.isEmpty())
                printUsage();
        } else {
            // Any argument no branch matches, such as "-h", prints usage and returns exit code 0.
            printUsage();
            return 0;
        }
    }
    // Reached only when every argument was accepted.
    return -1;
}
