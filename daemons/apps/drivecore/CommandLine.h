#pragma once

#include <QString>
#include <QStringList>
#include <functional>

// What the command line asks for.
struct CommandLine {
    int verbosity = 0;
    bool daemon = false;
    QString device; // empty: search the board
    QString server; // empty: the bus parameter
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
