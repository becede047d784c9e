#pragma once

#include "zel/nstar2/Tag.h"

#include <QByteArray>
#include <QList>

namespace zel {
namespace serialport {
class SerialPort;
}
namespace nstar2 {

class Com;

// Builds request frames: 0xAA, the body length (u16), the body, the checksum (u16), every byte
// after the start byte escaped (0xAA and 0x55 as 0x55 and the byte XOR 0x20).
class Producer {
public:
    Producer(zel::serialport::SerialPort* port, const Com* com);

    QByteArray produce(const tag::TagList& tags) const;

    QByteArray produce_startup() const;
    QByteArray produce_get_info() const;
    QByteArray produce_set_automatic_report(bool enabled) const;
    QByteArray produce_set_nodeids(const QList<int>& ids) const;
    QByteArray produce_set_baudrate(int baud) const;

    void send_startup();
    void send_get_info();
    void send_set_automatic_report(bool enabled);
    void send_set_nodeids(const QList<int>& ids);
    void send_set_baudrate(int baud);

private:
    void send(const QByteArray& frame);

    zel::serialport::SerialPort* _port;
    const Com* _com;
};

// The dump of a frame for the log: lines beginning with the prefix, " %02x" per byte, twenty
// bytes to a line, each line ended by "\n".
QByteArray dumpFrame(const char* prefix, const QByteArray& frame);

} // namespace nstar2
} // namespace zel
