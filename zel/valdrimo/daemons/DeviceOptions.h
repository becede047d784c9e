#pragma once

#include <QLatin1String>
#include <QString>

#include <initializer_list>

namespace zel::valdrimo::daemons {

// The options that every bus daemon takes, most of them for the one device it serves. Each
// daemon adds its own words and prints its own usage text.
struct DeviceOptions {
    int verbosity = 0;   // -v: 1, -vv: 2 (-vvv: 3 where spelt so)
    bool daemon = false; // -daemon
    QString device;      // -device=X; the daemon's default until then
    QString server;      // -server=X; empty: the address from the configuration
};

// Where the daemons spell the shared options differently. The defaults are spotlink's and
// yawsense's.
struct OptionSpelling {
    // The word of the bus address ("-valdrimo=" in scanfeed and depthfeed).
    QLatin1String server = QLatin1String("-server=");
    // "-vvv" gives verbosity 3 (drivecore).
    bool mostVerbose = false;
    // The device word, resp. the server word, is split at every "=" and has to give exactly two
    // parts, the value being the second (drivecore); otherwise the value is everything after
    // the word and may hold "=".
    bool strictDevice = false;
    bool strictServer = false;
};

enum class OptionWord {
    Taken,     // a shared option; its value is in the options
    Other,     // not a shared option: the daemon's own word, or one for its usage text
    Malformed, // a shared option with a malformed value: usage text and exit code 1
};

// Looks at one word of the command line. A later word of the same kind overwrites the earlier.
OptionWord takeSharedOption(const QString& arg, DeviceOptions& options,
                            const OptionSpelling& spelling = OptionSpelling());

// The value of a "-word=value" argument split at every "=": false, value untouched, unless that
// gives exactly two parts (the value may be empty).
bool strictOptionValue(const QString& arg, QString* value);

// The number of a "-channel=x" value: its decimal value, 0 for text that is no number, and -1
// (out of every channel range) for a decimal number too large for an int, which would otherwise
// read as 0 and quietly pick channel 0.
int channelOptionValue(const QString& value);

// takeSharedOption with the default spelling: true for a shared option (none is malformed
// there), false for any other word (left to the daemon).
bool takeDeviceOption(const QString& arg, DeviceOptions& options);

// Prints, on standard output as a text asked for (printAsked), the usage text of a daemon that
// takes the shared options in the default spelling (spotlink, yawsense): "<program> version
// <version>", "<program> [OPTIONS]", "options:", the shared options, then the daemon's own lines.
void printDeviceUsage(const char* program, const char* version,
                      std::initializer_list<const char*> ownLines);

} // namespace zel::valdrimo::daemons
