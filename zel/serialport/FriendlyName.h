#pragma once

#include <string>

namespace zel {
namespace serialport {

// The name of a numbered serial port as people read it: 1-12 "COM1" to "COM12", 13-20 "USB0" to
// "USB7", anything else "Undefined".
inline std::string friendlyName(int port) {
    if (port >= 1 && port <= 12) {
        return "COM" + std::to_string(port);
    }
    if (port >= 13 && port <= 20) {
        return "USB" + std::to_string(port - 13);
    }
    return "Undefined";
}

} // namespace serialport
} // namespace zel
