#pragma once

#include "zel/serialport/SerialPortImpl.h"

#include <sys/select.h>
#include <sys/time.h>
#include <termios.h>

namespace zel {
class Timer;
}

namespace zel::serialport {

// Linux serial device through termios; waits with poll(), so descriptors of any number work.
// Nothing blocks beyond a bound: a read waits readTimeoutMs for each piece, a write fails with
// -1 once the line has taken no byte for WriteTimeoutMs (a device that stops reading without
// hanging up fills the line; what went out before stays on it). readAvailable makes at most one
// poll() and one read() when the bytes come at once (one read() with a time-out of 0).
class SerialPortImpl_Linux : public SerialPortImpl {
public:
    // Enough for a frame on a line that drains (128 bytes take 11 ms at 115200 baud), short
    // against a control loop's watchdog.
    static constexpr unsigned int WriteTimeoutMs = 100;

    SerialPortImpl_Linux();
    ~SerialPortImpl_Linux() override;

    void open(Port port, unsigned int speed, unsigned int readTimeoutMs) override;
    void open(const std::string& path, unsigned int speed, unsigned int readTimeoutMs) override;
    Port port() const override;
    bool isOpen() const override;
    void close() override;
    // Throws SerialPortException for a speed without a termios rate.
    void setSpeed(unsigned int speed) override;
    unsigned int speed() const override;
    void setReadTimeout(unsigned int ms) override;
    int read(unsigned char* buffer, unsigned int length) override;
    int write(const unsigned char* buffer, unsigned int length) override;
    void flush() override;
    void setDTR() override;
    void clearDTR() override;
    void setLogCb(LogCallback cb) override;

    virtual void configure(unsigned int speed, unsigned int readTimeoutMs);
    // Device path of a numbered port; throws for a number without one.
    virtual const char* getPortString(Port port) const;
    // termios rate of a speed in baud; throws for a speed without one.
    virtual speed_t convSpeed(unsigned int speed) const;

    // Not virtual, so that the table of operations stays as above for classes derived from this
    // one elsewhere. What has arrived, up to capacity, after a wait of at most the read time-out
    // for the first byte. SerialPort calls it only on an object of this very class.
    int readAvailable(unsigned char* buffer, unsigned int capacity);
    // The open device's file descriptor, -1 while closed.
    int fd() const { return m_fd; }

private:
    void log(const std::string& text) const;
    // Waits for bytes to read until the read time-out, counted from the timer's start, has
    // passed: 1 when there are some, 0 at the time-out, -1 on an error (both logged).
    int waitReadable(const zel::Timer& timer) const;
    void logTimeout(const zel::Timer& timer) const;
    unsigned int timeoutMs() const;

    // The fields, in this order, are those that classes derived from this one elsewhere were laid
    // out with: no field is added here.
    int m_fd = -1;
    unsigned int m_speed = 0;
    Port m_port = NoPort;
    struct timeval m_timeout = {};
    // Holds only m_fd while it is open and below FD_SETSIZE; the waits themselves use poll().
    fd_set m_readSet;
    LogCallback m_logCb = nullptr;
};

} // namespace zel::serialport
