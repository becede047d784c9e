#pragma once

#include "zel/valdrimo/daemons/DeviceOptions.h"

#include <QString>
#include <QStringList>

// depthfeed's command line: the shared words (-v, -vv, -daemon, -valdrimo=) and -channel=.
struct CommandLine {
    enum class Outcome {
        Run,
        Usage,          // an unknown word: usage, exit code 0
        MalformedUsage, // a malformed or out-of-range channel: usage, exit code 1
    };
    zel::valdrimo::daemons::DeviceOptions options;
    int channel = 0; // 0 to 3
};

// Reads the arguments (without the program name); the last occurrence of a word wins.
CommandLine::Outcome parseCommandLine(const QStringList& args, CommandLine& out);

// The usage text, one line each, as written to standard output.
QStringList usageLines();
