#pragma once

#include <QString>

namespace zel::valdrimo::daemons {

// The options that every daemon serving one serial device takes. Each daemon adds its own
// words and prints its own usage text.
struct DeviceOptions {
    int verbosity = 0;   // -v: 1, -vv: 2
    bool daemon = false; // -daemon
    QString device;      // -device=X; the daemon's default until then
    QString server;      // -server=X; empty: the address from the configuration
};

// Takes one word of the command line when it is one of the options above; false for any other
// word (left to the daemon).
bool takeDeviceOption(const QString& arg, DeviceOptions& options);

} // namespace zel::valdrimo::daemons
