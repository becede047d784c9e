#pragma once

#include "zel/cruizcore/Packet.h"
#include "zel/serialport/Port.h"

#include <QString>

namespace zel {
namespace cruizcore {

class ComImpl;

// Link to one gyroscope on a serial line. open() configures the sensor and starts a receive
// thread that validates packets and calls the virtual callbacks below, ON THAT THREAD.
//
// A subclass that overrides a callback must call close() in its own destructor: the thread is
// then joined before the subclass's members are gone. close() and the destructor wait for the
// thread to finish before the port is closed.
class Com {
public:
    explicit Com(Sensor_t sensor);
    virtual ~Com();
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;

    // One good packet: rate in rad/s, angle in rad.
    virtual void dataReceivedEvent(float rate, float angle);
    // A protocol or link error as plain text.
    virtual void errorReport(const char* text);
    // The receive thread has ended (silence for more than a second, or close()).
    virtual void stopped();

    // Opens the first entry of the by-id folder whose name holds the gyroscope's USB name.
    bool open();
    // NoPort tries /dev/ttyUSB0 to /dev/ttyUSB6 in turn; any other port is opened as such.
    bool open(zel::serialport::Port port);
    // Opens the device, configures the sensor and waits up to 1000 ms for its first good packet.
    // Any failure closes the link again and returns false.
    bool open(const QString& device);
    // open() over another folder (sorted by name ignoring case; the first match wins).
    bool openById(const QString& folder);

    bool isRunning() const; // whether the receive thread runs
    void close();
    void reset(); // the thread sends the sensor's reset command on its next cycle
    QString portString() const;
    int port() const;
    Sensor_t sensor() const { return _sensor; }

    static const char* const byIdFolder; // "/dev/serial/by-id/"
    static const char* const usbName;    // "ZEL_GmbH_Valdrimo_3_Gyroscope"

private:
    ComImpl* _impl;
    const Sensor_t _sensor;
};

} // namespace cruizcore
} // namespace zel
