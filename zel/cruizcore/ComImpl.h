#pragma once

#include "zel/cruizcore/Packet.h"
#include "zel/serialport/SerialPort.h"

#include <QSemaphore>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>

namespace zel {
namespace cruizcore {

class Com;

// The receive thread of a Com and the serial port it reads.
class ComImpl : public QThread {
public:
    ComImpl(Com* com, Sensor_t sensor);
    ~ComImpl() override; // closes: the thread is joined first

    bool open(const QString& device);
    bool open(zel::serialport::Port port);
    bool openById(const QString& folder);
    void close();
    void reset();
    int port() const { return _serial.port(); }

protected:
    void run() override;

private:
    bool openWith(const std::function<void()>& openPort);
    bool startThread();
    bool good(const unsigned char* data);
    void sendCommand(const QByteArray& command);

    Com* const _com;
    const Sensor_t _sensor;
    zel::serialport::SerialPort _serial;
    std::atomic<bool> _running{true};
    std::atomic<bool> _resetRequest{false};
    int _goodPackets = 0;
    QSemaphore _firstPacket{0};
    const QString _searchText;
};

} // namespace cruizcore
} // namespace zel
