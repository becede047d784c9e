#pragma once

namespace zel::serialport {

// Numbered serial ports: COM1 to COM4 are /dev/ttyS0 to /dev/ttyS3, USB1 to USB8 are
// /dev/ttyUSB0 to /dev/ttyUSB7.
enum Port {
    NoPort = 0,
    COM1 = 1,
    COM2 = 2,
    COM3 = 3,
    COM4 = 4,
    USB1 = 13,
    USB2 = 14,
    USB3 = 15,
    USB4 = 16,
    USB5 = 17,
    USB6 = 18,
    USB7 = 19,
    USB8 = 20,
};

} // namespace zel::serialport
