#pragma once

#include <QString>
#include <QStringList>

// scanfeed's command line: "-v", "-vv", "-valdrimo=ADDRESS", "-device=X", "-channel=N" (0 to 3),
// in any order, the last of each winning.
struct Options {
    int verbosity = 0;
    QString server;       // empty: the address from the configuration
    QString device;       // empty: the address from the configuration
    unsigned channel = 0; // 0 to 3
};

// Reads the arguments (the program name left out). Returns -1 when the program goes on, else the
// exit code after the usage text went to standard output: 1 for a malformed -device= or -channel
// value, 0 for any other unknown word.
int parseCommandLine(const QStringList& arguments, Options& options);

void printUsage();
