#pragma once

#include "zel/valdrimo/daemons/DeviceOptions.h"

#include <QStringList>

// scanfeed's command line: the shared "-v", "-vv", "-valdrimo=ADDRESS" and "-device=X" (a value
// with no further "="; empty: the address from the configuration), and "-channel=N" (0 to 3), in
// any order, the last of each winning. scanfeed never forks: "-daemon" is no word of its.
struct Options : zel::valdrimo::daemons::DeviceOptions {
    unsigned channel = 0;
};

// Reads the arguments (the program name left out). Returns -1 when the program goes on, else the
// exit code after the usage text went to standard output: 1 for a malformed -device= or -channel
// value, 0 for any other unknown word.
int parseCommandLine(const QStringList& arguments, Options& options);

void printUsage();
