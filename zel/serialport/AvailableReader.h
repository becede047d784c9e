#pragma once

namespace zel::serialport {

// An implementation that reads what has arrived in one call (SerialPort::readAvailable), beside
// its SerialPortImpl interface. SerialPort finds it on an implementation that also derives from
// this class; any other but its own Linux one is read one byte at a time.
class AvailableReader {
public:
    // What has arrived, up to capacity, after a wait of at most the read time-out for the first
    // byte: the count, 0 when the wait passed without a byte, -1 on an error or a closed line.
    virtual int readAvailable(unsigned char* buffer, unsigned int capacity) = 0;

protected:
    ~AvailableReader() = default;
};

} // namespace zel::serialport
