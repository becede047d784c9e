#pragma once

#include <QByteArray>

#include <cstdint>

namespace zel {
namespace cruizcore {

// The two gyroscope models we support. The values are stored in configuration files.
enum Sensor_t { R6093U = 0, R1071T = 1 };

// Packet layout, checks, scaling and the text commands of both models. Free of any I/O so the
// receive thread, the simulator, the tests and the fuzzer share one definition.
namespace packet {

constexpr int maxLength = 26;

int length(Sensor_t sensor);            // 8 (R1071T) or 26 (R6093U)
unsigned char header(Sensor_t sensor);  // 0xFF (R1071T) or 0xA6 (R6093U), twice at the start
unsigned int baudRate(Sensor_t sensor); // 115200 (R1071T) or 38400 (R6093U)

enum class Check { Good, HeaderError, ChecksumError };

// Checks one packet of length(sensor) bytes: both header bytes first, then the model's check.
// On Good, rate (rad/s) and angle (rad) hold the scaled values; otherwise they are untouched.
Check validate(Sensor_t sensor, const unsigned char* data, float& rate, float& angle);

// The raw unit is a hundredth of a degree with the sign turned; the result is in radians.
float scale(std::int16_t raw);

// The check word of an R1071T packet and the check byte of an R6093U packet.
std::uint16_t r1071tCheck(std::uint16_t rateWord, std::uint16_t angleWord);
unsigned char r6093uCheck(const unsigned char* data);

// "$" body "*" and the 8-bit sum of the body's characters as upper-case hex without leading zero.
QByteArray command(const QByteArray& body);
QByteArray parameterCommand(); // "$MIA,I,B,115200,R,100,D,Y,N*B9" (R1071T only)
QByteArray resetCommand();     // "$MIB,RESET*87"

// Incremental reader of the gyroscope's byte stream: append whatever arrived, then call next()
// until it stops returning Result::Packet. While fewer than two header bytes are in place, any
// other byte is dropped (a first header byte stays); after them every byte is taken until the
// packet is whole. A packet is handed out unchecked (validate() tells good from bad), so the
// reader never fails: bytes that make no packet are only ever dropped or held.
class Reader {
public:
    enum class Result { Packet, NeedMore };

    explicit Reader(Sensor_t sensor);

    void append(const char* data, int size);
    void append(const QByteArray& bytes) { append(bytes.constData(), bytes.size()); }
    // On Result::Packet, out holds length(sensor) bytes.
    Result next(QByteArray& out);

    // Drops the bytes held and hunts afresh.
    void clear();
    // Bytes received but not yet handed out as a packet.
    int buffered() const { return _buffer.size() - _offset + _index; }

private:
    const unsigned char _header;
    const int _length;
    QByteArray _buffer; // not yet looked at, from _offset
    int _offset = 0;
    int _index = 0; // bytes of the packet in place
    unsigned char _packet[maxLength] = {};
};

} // namespace packet
} // namespace cruizcore
} // namespace zel
