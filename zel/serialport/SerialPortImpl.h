#pragma once

#include "zel/serialport/Port.h"

#include <string>

namespace zel::serialport {

using LogCallback = void (*)(const std::string&);

// A serial device: open (by path or port number), raw 8N1 at a speed, reads with a time-out on
// each wait, writes, flush and the DTR line.
class SerialPortImpl {
public:
    virtual void open(Port port, unsigned int speed, unsigned int readTimeoutMs) = 0;
    virtual void open(const std::string& path, unsigned int speed, unsigned int readTimeoutMs) = 0;
    virtual Port port() const = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
    virtual void setSpeed(unsigned int speed) = 0;
    virtual unsigned int speed() const = 0;
    virtual void setReadTimeout(unsigned int ms) = 0;
    virtual int read(unsigned char* buffer, unsigned int length) = 0;
    // What has arrived, up to capacity, after a wait of at most the read time-out for the first
    // byte. This default takes one byte at a time.
    virtual int readAvailable(unsigned char* buffer, unsigned int capacity) {
        return read(buffer, capacity > 0 ? 1 : 0);
    }
    virtual int write(const unsigned char* buffer, unsigned int length) = 0;
    virtual void flush() = 0;
    virtual void setDTR() = 0;
    virtual void clearDTR() = 0;
    virtual void setLogCb(LogCallback) {}
    // The open device's file descriptor, -1 while closed or without one.
    virtual int fd() const { return -1; }
    virtual ~SerialPortImpl() = default;
};

} // namespace zel::serialport
