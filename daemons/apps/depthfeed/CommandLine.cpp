/*
 * Turns depthfeed's arguments into a CommandLine and stops at the first word it cannot take. It
 * also supplies the usage text that main prints for any outcome other than Run.
 */
#include "CommandLine.h"

using zel::valdrimo::daemons::OptionSpelling;
using zel::valdrimo::daemons::OptionWord;

CommandLine::Outcome parseCommandLine(const QStringList& args, CommandLine& out) {
    OptionSpelling spelling;
    spelling.server = QLatin1String("-valdrimo=");
    for (const QString& arg : args) {
        // -device= is a shared word of other daemons, none of depthfeed's.
        if (arg.startsWith(QLatin1String("-device=")))
            return CommandLine::Outcome::Usage;
        const OptionWord word = takeSharedOption(arg, out.options, spelling);
        if (word == OptionWord::Taken)
            continue;
        if (word == OptionWord::Malformed)
            return CommandLine::Outcome::MalformedUsage;
        // Anything left that is not a shared word and does not start with -channel is an unknown
        // word.
        if (!arg.startsWith(QLatin1String("-channel")))
            return CommandLine::Outcome::Usage;
        // Exactly one '=' is accepted: "-channel=2" gives {"-channel","2"}, while "-channel" or
        // "-channel=1=2" give 1 or 3 parts, a channel of -1, and so MalformedUsage.
        const QStringList parts = arg.split(QLatin1Char('='), Qt::KeepEmptyParts);
        const int channel =
            parts.size() == 2 ? zel::valdrimo::daemons::channelOptionValue(parts[1]) : -1;
        if (channel < 0 || channel > 3)
            return CommandLine::Outcome::MalformedUsage;
        // Each -channel word overwrites this, so the last one wins.
        out.channel = channel;
    }
    return CommandLine::Outcome::Run;
}

QStringList usageLines() {
    return {
        QStringLiteral("depthfeed version 20190527"),
        QStringLiteral("depthfeed [OPTIONS]"),
        QStringLiteral("options:"),
        QStringLiteral("-v         : verbose"),
        QStringLiteral("-vv        : more verbose"),
        QStringLiteral("-valdrimo=address  : RPC server address (default 127.0.0.1:12080)"),
        QStringLiteral("-daemon    : run as daemon"),
        QStringLiteral("-channel=x : stream to channel x (default is 0)"),
    };
}
