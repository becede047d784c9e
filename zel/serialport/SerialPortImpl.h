#pragma once

#include "zel/serialport/Port.h"

#include <string>

namespace zel::serialport {

using LogCallback = void (*)(const std::string&);

// A serial device: open (by path or port number), raw 8N1 at a speed, reads with a time-out on
// each wait, writes, flush and the DTR line. The virtual operations are an interface that
// implementations built elsewhere rely on, in this order: nothing is added to them here.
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
    virtual int write(const unsigned char* buffer, unsigned int length) = 0;
    virtual void flush() = 0;
    virtual void setDTR() = 0;
    virtual void clearDTR() = 0;
    virtual void setLogCb(LogCallback) {}
    virtual ~SerialPortImpl() = default;
};

} // namespace zel::serialport
