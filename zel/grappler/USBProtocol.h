#pragma once
// The servo arm's USB serial protocol: frames, check byte, every message of both directions and
// the Dynamixel passthrough. No input or output: bytes in, messages out; messages in, bytes out.
//
// Frame (both directions, multi-byte values little-endian):
//   offset 0   total length in bytes, header included (3 to 64)
//   offset 1   message id
//   offset 2   check byte: complement of the 8-bit sum of every other byte of the frame
//   offset 3.. payload (length - 3 bytes)
// A received frame is valid only when 3 <= length <= the bytes that arrived and its check byte
// matches; a message of fixed length is decoded only when its length byte is exactly that
// length, so no decoder ever reads past the frame it was given.
//
// Host to board: 0 passthrough, 1 SetAllPositions, 2 GetDetectedServos, 3 EnableAutoUpdate,
// 5 GetAllPositions, 6 EnablePower, 7 ToggleTorque, 8 GetAllAxesLimits, 9 ResetDevice,
// 10 GetInfo. Board to host: 1 StatusReceiveTimeout, 2 Status, 3 Error, 4 EnableMotors,
// 5 StorePosition, 6 AllServoPositions, 7 DetectedServos, 8 AllAxesLimits, 9 Info,
// 0xFF keep-alive (03 FF FD).
//
// Raw speeds, both directions: 0..1023 is that many steps forwards, above 1023 backwards
// (1023 + n is n steps backwards).
//
// The protocol version of the passthrough (1 or 2) is process-wide; everything else is a pure
// function and may be called from any thread.

#include "zel/grappler/HardwareInfo.h"

#include <QByteArray>
#include <QString>
#include <QVector>

namespace zel::grappler::serial {

enum Channel { RX64 = 0, RX28 = 1, RX10 = 2 };

// "RX64", "RX28", "RX10"; "Unkown channel" for any other value.
QString channelFriendlyName(Channel channel);

// The CRC of Dynamixel protocol 2 (polynomial 0x8005, initial 0, not reflected, no final
// complement) over length bytes; 0 for length 0.
unsigned short update_crc_protocol2(const unsigned char* data, unsigned short length);

// Message ids.
namespace id {
// host to board
constexpr int Passthrough = 0;
constexpr int SetAllPositions = 1;
constexpr int GetDetectedServos = 2;
constexpr int EnableAutoUpdate = 3;
constexpr int GetAllPositions = 5;
constexpr int EnablePower = 6;
constexpr int ToggleTorque = 7;
constexpr int GetAllAxesLimits = 8;
constexpr int ResetDevice = 9;
constexpr int GetInfo = 10;
// board to host
constexpr int StatusReceiveTimeout = 1;
constexpr int Status = 2;
constexpr int Error = 3;
constexpr int EnableMotors = 4;
constexpr int StorePosition = 5;
constexpr int AllServoPositions = 6;
constexpr int DetectedServos = 7;
constexpr int AllAxesLimits = 8;
constexpr int Info = 9;
constexpr int KeepAlive = 0xFF;
} // namespace id

// Frame lengths of the fixed-length messages.
namespace length {
constexpr unsigned int Min = 3;
constexpr unsigned int Max = 64;
constexpr unsigned int SetAllPositions = 39;
constexpr unsigned int StatusReceiveTimeout = 4;
constexpr unsigned int EnableMotors = 4;
constexpr unsigned int StorePosition = 21;
constexpr unsigned int AllServoPositions = 48;
constexpr unsigned int DetectedServos = 12;
constexpr unsigned int AllAxesLimits = 39;
constexpr unsigned int Info = 15;
constexpr unsigned int KeepAlive = 3;
} // namespace length

class USBProtocol {
public:
    // Fixed frames.
    static const char getDetectedServosMessage[];
    static const int getDetectedServosMessageSize;
    static const char getAllPositionsMessage[];
    static const int getAllPositionsMessageSize;
    static const char getToggleTorqueMessage[];
    static const int getToggleTorqueMessageSize;
    static const char getAllAxesLimitsMessage[];
    static const int getAllAxesLimitsMessageSize;
    static const char resetDeviceEnterBootloaderMessage[];
    static const int resetDeviceEnterBootloaderMessageSize;
    static const char resetDeviceMessage[];
    static const int resetDeviceMessageSize;
    static const char getInfoMessage[];
    static const int getInfoMessageSize;
    static const char keepAliveMessage[];
    static const int keepAliveMessageSize;

    // ---- host to board
    // Nine positions and nine speeds in servo order (missing values are 0).
    static QByteArray encodeSetAllPositions(const QVector<quint16>& positions,
                                            const QVector<quint16>& speeds);
    static QByteArray encodeEnableAutoUpdate(bool enable);
    static QByteArray encodeEnablePower(int channel, bool enable);
    // One Dynamixel instruction for the servo bus of channel, in the layout of the current
    // protocol version; empty when the frame would be longer than 32 bytes (more than 21
    // parameter bytes in protocol 1, more than 17 in protocol 2).
    static QByteArray encodeDynamixelCommand(Channel channel, quint8 id, quint8 instruction,
                                             const QByteArray& parameters);
    // -1 for fewer than 7 bytes, else the complement of the 8-bit sum of the bytes from offset
    // 6 to the end: the protocol 1 packet check byte (0 to 255).
    static int dynamixelChecksum(const QByteArray& data);
    static void setProtocolVerion(int version);
    static int protocolVersion();

    // ---- received frames; data holds size bytes starting at a frame's length byte
    // 3 <= length byte <= size and the check byte matches over the frame's own length.
    static bool isMessageValid(const char* data, unsigned int size);
    // A Status frame: the Dynamixel status packet at offset 3 (FF FF id L error params check).
    // False when L < 2 or the packet's parameters run past the frame.
    static bool decodeStatusMessage(const char* data, unsigned int size, int* id, int* error,
                                    QByteArray* parameters);
    // The fixed-length messages: false (nothing read) unless the frame's length byte is the
    // message's length and the frame lies within size.
    static bool decodeEnableMotorsMessage(const char* data, unsigned int size, bool* enabled);
    static bool decodeInfoMessage(const char* data, unsigned int size, int* major, int* minor,
                                  int* patch);
    static bool decodeDetectedServos(const char* data, unsigned int size, HardwareInfo* info);
    static bool decodeAllServoPositions(const char* data, unsigned int size, HardwareInfo* info);
    static bool decodeAllAxesLimits(const char* data, unsigned int size, HardwareInfo* info);
    static bool decodeStorePosition(const char* data, unsigned int size, HardwareInfo* info);
    // The fixed length of a board-to-host message id; 0 for a message of any length.
    static unsigned int boardMessageLength(int id);

    // A raw speed (read as signed 16 bits) as signed steps: r for r <= 1023, else 1023 - r.
    static int decodeSpeed(qint16 raw);

    // ---- the board's side (simulator, tests)
    // A frame of id with payload; empty when it would be longer than 64 bytes.
    static QByteArray encodeFrame(int id, const QByteArray& payload);
    // The 48-byte AllServoPositions frame (status bytes from errors, 0 when not given); empty
    // when positions and speeds differ in length.
    static QByteArray encodeAllServoPositions(const QVector<quint16>& positions,
                                              const QVector<quint16>& speeds,
                                              const QVector<quint8>& errors = {});
    // The 39-byte AllAxesLimits frame; empty when the two differ in length.
    static QByteArray encodeAllAxesLimits(const QVector<quint16>& cwLimits,
                                          const QVector<quint16>& ccwLimits);
    static QByteArray encodeDetectedServos(const QVector<bool>& found);
    static QByteArray encodeStorePosition(const QVector<quint16>& positions);
    static QByteArray encodeInfo(int major, int minor, int patch);
    // A Status frame around a Dynamixel protocol 1 status packet.
    static QByteArray encodeStatus(quint8 id, quint8 error, const QByteArray& parameters);
    // False unless data is exactly one 39-byte SetAllPositions frame with a good check; then
    // both vectors hold nine values.
    static bool decodeSetAllPositions(const QByteArray& data, QVector<quint16>* positions,
                                      QVector<quint16>* speeds);
};

} // namespace zel::grappler::serial
