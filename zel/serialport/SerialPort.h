#pragma once

#include "zel/serialport/Port.h"
#include "zel/serialport/SerialPortException.h"
#include "zel/serialport/SerialPortImpl.h"

#include <string>

namespace zel::serialport {

// Serial-device access over an implementation (Linux by default); no call waits unbounded.
//  open: throws SerialPortException ("Port is already open", "Couldn't open port",
//        "Port not supported by this implementation", "Speed not supported by this
//        implementation"); speeds 1200, 4800, 9600, 19200, 38400, 57600 and 115200.
//  read: returns length when all bytes came, the count so far (maybe 0) when a wait of
//        readTimeoutMs passed without a byte, -1 on an error or a closed line.
//  readAvailable: waits up to readTimeoutMs for the first byte, then returns at once with what
//        has arrived, up to capacity: the count, 0 when the wait passed without a byte, -1 on
//        an error or a closed line (an implementation other than SerialPortImpl_Linux itself or
//        an AvailableReader gives one byte at a time, a class derived from SerialPortImpl_Linux
//        included).
//  write: writes all bytes and returns length, or -1 on failure; a line that takes no byte
//        for a short bound (SerialPortImpl_Linux::WriteTimeoutMs) fails the write.
class SerialPort {
public:
    SerialPort();
    // Takes ownership of impl.
    explicit SerialPort(SerialPortImpl* impl);
    virtual ~SerialPort();

    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    void open(Port port, unsigned int speed, unsigned int readTimeoutMs);
    void open(const std::string& path, unsigned int speed, unsigned int readTimeoutMs);
    Port port() const;
    bool isOpen() const;
    void close();
    void setSpeed(unsigned int speed);
    unsigned int speed() const;
    void setReadTimeout(unsigned int ms);
    int read(unsigned char* buffer, unsigned int length);
    int readAvailable(unsigned char* buffer, unsigned int capacity);
    int write(const unsigned char* buffer, unsigned int length);
    void flush();
    void setDTR();
    void clearDTR();
    void setLogCb(LogCallback cb);
    // The open device's file descriptor (of a SerialPortImpl_Linux), -1 while closed or for
    // another implementation.
    int fd() const;

private:
    SerialPortImpl* m_impl;
};

} // namespace zel::serialport
