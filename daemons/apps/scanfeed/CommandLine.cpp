/*
 * Checks scanfeed's arguments one by one. It handles -channel itself and hands every other word to
 * the shared option parser with scanfeed's spelling, printing the usage text for any argument it
 * rejects.
 */
#include "CommandLine.h"

#include "zel/valdrimo/daemons/AppendWriter.h"

#include <unistd.h>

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
        // Each entry gets its own line break, so the text ends with one.
        zel::valdrimo::daemons::printAsked(STDOUT_FILENO, QByteArray(line) + '\n');
    }
}

int parseCommandLine(const QStringList& arguments, Options& options) {
    using zel::valdrimo::daemons::OptionWord;
    zel::valdrimo::daemons::OptionSpelling spelling;
    spelling.server = QLatin1String("-valdrimo=");
    spelling.strictDevice = true;
    for (const QString& arg : arguments) {
        // Tested before the shared options, so any word beginning with "-channel" lands here. A
        // value outside 0 to 3, such as "-channel=5", gives exit code 1.
        if (arg.startsWith(QLatin1String("-channel"))) {
            QString value;
            // Not a number: 0.
            const int channel = zel::valdrimo::daemons::strictOptionValue(arg, &value)
                                    ? zel::valdrimo::daemons::channelOptionValue(value)
                                    : -1;
            if (channel < 0 || channel > 3) {
                printUsage();
                return 1;
            }
            options.channel = static_cast<unsigned>(channel);
            continue;
        }
        // "-daemon" is forced to Other, so it yields the usage text and exit code 0 whatever the
        // shared parser would make of it.
        const OptionWord word = arg == QLatin1String("-daemon")
                                    ? OptionWord::Other
                                    : takeSharedOption(arg, options, spelling);
        if (word != OptionWord::Taken) {
            printUsage();
            return word == OptionWord::Malformed ? 1 : 0;
        }
    }
    return -1;
}
