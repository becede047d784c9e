#pragma once

#include "zel/valdrimo/daemons/DeviceOptions.h"

#include <QString>
#include <QStringList>
#include <functional>

// What the command line asks for. Of the shared options, an empty device means: search the
// board; an empty server: the bus parameter.
struct CommandLine : zel::valdrimo::daemons::DeviceOptions {
    bool reset = false;
    bool bootloader = false;
    bool fpgaPower = false;
    bool fpgaPowerValue = false;
    int driveSystem = -1; // -1 not given, 0 omni, 1 mecanum
};

// Parses the arguments after the program name into cl. printUsage is called wherever the usage
// text is due. Returns -1 when the program is to go on, else the exit code to end with.
int parseCommandLine(const QStringList& args, CommandLine* cl,
                     const std::function<void()>& printUsage);

// The usage text, line by line.
QStringList usageLines();
