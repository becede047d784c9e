/*
 * Declares the host-to-board requests, one class per request id. Each is a serialio::Tag with a
 * compile-time Id, constructor-set fields, and encode() and print() overrides. Requests without
 * payload write only the id and a zero length inline. The others declare write() here and define
 * it, with most of their print() bodies, in RequestTags.cpp. key() is built from Id alone or from
 * Id plus one field through TagKey::selector or TagKey::value, and signature() is overridden
 * exactly where key() uses such a field. CanMsg alone has non-const fields, clamps its inputs and
 * declares a static decode().
 */
#pragma once

#include "zel/valdrimo3/mculink/utils.h"
#include "zel/valdrimo3/serialio/Tag.h"

#include <cstddef>

// A forward declaration is enough because CanMsg::decode only takes a pointer to QIODevice.
class QIODevice;

namespace zel::valdrimo3::mculink::tag {

// Host-to-board requests, each derived from Tag: encode(), print() and, where the key is more than
// the id, signature(). Each encodes as id, fixed payload length, payload (little-endian). Beside
// them, non-virtual: write(), the same bytes into a buffer of the caller's without allocating,
// and key(), the key as a value (signature() is its text), so that McuLink queues a request
// without allocating.

// Requests without payload.
class GetDistanceSensorReadings : public serialio::Tag {
public:
    // Id is passed both to the Tag base and as the first value write() emits, so the two always
    // agree.
    static constexpr int Id = 5;
    GetDistanceSensorReadings() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    // A zero payload length means the output holds only the id and the length.
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    // The key comes from Id alone, so every instance has the same key and needs no signature()
    // override.
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_DISTANCE_SENSOR_READINGS"); }
};

// Has the same shape with Id 10: no fields, so every instance writes identical bytes.
class GetAllMotorSpeeds : public serialio::Tag {
public:
    static constexpr int Id = 10;
    GetAllMotorSpeeds() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_ALL_MOTOR_SPEEDS"); }
};

// Id 13 with no fields: identical bytes and one key for all instances.
class GetAllMotorPositions : public serialio::Tag {
public:
    static constexpr int Id = 13;
    GetAllMotorPositions() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_ALL_MOTOR_POSITIONS"); }
};

// Id 16 with no fields. It asks for the gains of every motor, unlike SetMotorPidParameters, which
// is keyed per motor.
class GetAllMotorPidParameters : public serialio::Tag {
public:
    static constexpr int Id = 16;
    GetAllMotorPidParameters() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_ALL_MOTOR_PID_PARAMETERS"); }
};

// Id 22 with no fields. Its print text is the constant name alone.
class GetOdometry : public serialio::Tag {
public:
    static constexpr int Id = 22;
    GetOdometry() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_ODOMETRY"); }
};

// Id 26 with no fields, written as two bytes' worth of header and no payload.
class GetAllMotorCurrentReadings : public serialio::Tag {
public:
    static constexpr int Id = 26;
    GetAllMotorCurrentReadings() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_ALL_MOTOR_CURRENT_READINGS"); }
};

// Id 32 with no fields. The printed name is the literal below, not the class name.
class GetAllAnalogInputs : public serialio::Tag {
public:
    static constexpr int Id = 32;
    GetAllAnalogInputs() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_ADC_PARAMETERS"); }
};

// Id 34 with no fields and one shared key.
class GetAllDigitalInputs : public serialio::Tag {
public:
    static constexpr int Id = 34;
    GetAllDigitalInputs() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_ALL_DIGITAL_INPUTS"); }
};

// Id 36 with no fields and one shared key.
class GetBumper : public serialio::Tag {
public:
    static constexpr int Id = 36;
    GetBumper() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_BUMPER"); }
};

// Id 38 with no fields and one shared key.
class GetPowerButton : public serialio::Tag {
public:
    static constexpr int Id = 38;
    GetPowerButton() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_POWER_BUTTON"); }
};

// Id 41 with no fields. The matching setter, SetFpgaPower, uses Id 40.
class GetFpgaPower : public serialio::Tag {
public:
    static constexpr int Id = 41;
    GetFpgaPower() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_FPGA_POWER"); }
};

// Id 43 with no fields. The matching setter, SetPwrOkState, uses Id 45.
class GetPwrOkState : public serialio::Tag {
public:
    static constexpr int Id = 43;
    GetPwrOkState() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_PWR_OK_STATE"); }
};

// Id 50 with no fields and one shared key.
class GetComExpressStates : public serialio::Tag {
public:
    static constexpr int Id = 50;
    GetComExpressStates() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_COM_EXPRESS_STATES"); }
};

// Id 52 with no fields and one shared key.
class GetAllMotorReadings : public serialio::Tag {
public:
    static constexpr int Id = 52;
    GetAllMotorReadings() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_ALL_MOTOR_READINGS"); }
};

// Id 54 with no fields. The matching setter, SetIpAddress, uses Id 56.
class GetIpAddress : public serialio::Tag {
public:
    static constexpr int Id = 54;
    GetIpAddress() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_IP_ADDRESS"); }
};

// Id 60 with no fields. It carries no argument, so every instance is the same request.
class PowerOff : public serialio::Tag {
public:
    static constexpr int Id = 60;
    PowerOff() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_POWER_OFF"); }
};

// Id 69 with no fields and one shared key.
class GetGyroZAngle : public serialio::Tag {
public:
    static constexpr int Id = 69;
    GetGyroZAngle() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_GYRO_Z_ANGLE"); }
};

// Id 71 with no fields. CanMsg, with Id 72, carries the message itself.
class GetCanMsg : public serialio::Tag {
public:
    static constexpr int Id = 71;
    GetCanMsg() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_CAN_MSG"); }
};

// Id 74 with no fields. SetNrst, with Id 73, sets the value it reads.
class GetNrst : public serialio::Tag {
public:
    static constexpr int Id = 74;
    GetNrst() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_NRST"); }
};

// Id 77 with no fields. SetBoot, with Id 76, sets the value it reads.
class GetBoot : public serialio::Tag {
public:
    static constexpr int Id = 77;
    GetBoot() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_BOOT"); }
};

// Id 87 with no fields. SetBatteryMin, with Id 86, sets the thresholds it reads.
class GetBatteryMin : public serialio::Tag {
public:
    static constexpr int Id = 87;
    GetBatteryMin() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_BATTERY_MIN"); }
};

// Id 89 with no fields and one shared key.
class GetGyroData : public serialio::Tag {
public:
    static constexpr int Id = 89;
    GetGyroData() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_GYRODATA"); }
};

// Id 93 with no fields and one shared key.
class GetVersionBits : public serialio::Tag {
public:
    static constexpr int Id = 93;
    GetVersionBits() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_VERSIONBITS"); }
};

// Id 96 with no fields. It takes no selector, unlike SetGyroParam.
class GetGyroParam : public serialio::Tag {
public:
    static constexpr int Id = 96;
    GetGyroParam() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GYRO_GET_PARAM"); }
};

// Id 99 with no fields and one shared key.
class KalmenoChargerHotswapStart : public serialio::Tag {
public:
    static constexpr int Id = 99;
    KalmenoChargerHotswapStart() : Tag(Id) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const { return TagWriter(out, room, Id, 0).size(); }
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_KALMENO_CHARGER_HOTSWAP_START"); }
};

// Requests with payload.
class SetMotorSpeed : public serialio::Tag {
public:
    static constexpr int Id = 9;
    // speed is a short, matching the two bytes write() gives it. motor is an int but takes a
    // single byte on the wire.
    SetMotorSpeed(int motor, short speed) : Tag(Id), motor(motor), speed(speed) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    // The key combines Id with motor. Speed requests for different motors get different keys,
    // while two for the same motor share one whatever their speed.
    serialio::TagKey key() const { return serialio::TagKey::selector(Id, motor); }
    // Returns the combined key as text, so text-based comparison matches key() and separates
    // motors the same way.
    QString signature() const override { return key().text(); }
    QString print() const override;
    // Const fields make the request immutable after construction, and the class implicitly has no
    // copy assignment.
    const int motor;
    const short speed;
};

class SetMotorPosition : public serialio::Tag {
public:
    static constexpr int Id = 12;
    // position is a full int and takes four bytes after the motor byte. The key separates motors,
    // not positions.
    SetMotorPosition(int motor, int position) : Tag(Id), motor(motor), position(position) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey::selector(Id, motor); }
    QString signature() const override { return key().text(); }
    QString print() const override;
    const int motor;
    const int position;
};

class SetMotorPidParameters : public serialio::Tag {
public:
    static constexpr int Id = 15;
    // The gains are kept and sent as floats in kp, ki, kd order. Only motor enters the key.
    SetMotorPidParameters(int motor, float kp, float ki, float kd)
        : Tag(Id), motor(motor), kp(kp), ki(ki), kd(kd) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey::selector(Id, motor); }
    QString signature() const override { return key().text(); }
    QString print() const override;
    const int motor;
    const float kp, ki, kd;
};

class SetAllDigitalOutputs : public serialio::Tag {
public:
    static constexpr int Id = 18;
    // explicit stops a bare integer from converting silently into a request. The mask is one byte,
    // and key() ignores it.
    explicit SetAllDigitalOutputs(unsigned char mask) : Tag(Id), mask(mask) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override;
    const unsigned char mask;
};

class SetAllRelays : public serialio::Tag {
public:
    static constexpr int Id = 19;
    // Same layout as SetAllDigitalOutputs with Id 19: one mask byte, with the key from Id alone.
    explicit SetAllRelays(unsigned char mask) : Tag(Id), mask(mask) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override;
    const unsigned char mask;
};

class SetOdometry : public serialio::Tag {
public:
    static constexpr int Id = 20;
    // Three floats and no selector, so requests with different poses share one key.
    SetOdometry(float x, float y, float phi) : Tag(Id), x(x), y(y), phi(phi) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override;
    const float x, y, phi;
};

class SetOdometryRotation : public serialio::Tag {
public:
    static constexpr int Id = 21;
    // Carries only the angle as one float, with Id 21, one above SetOdometry.
    explicit SetOdometryRotation(float phi) : Tag(Id), phi(phi) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override;
    const float phi;
};

class SetFpgaPower : public serialio::Tag {
public:
    static constexpr int Id = 40;
    // on is sent as 1 or 0 and printed as lowercase on or off.
    explicit SetFpgaPower(bool on) : Tag(Id), on(on) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override;
    const bool on;
};

class SetPwrOkState : public serialio::Tag {
public:
    static constexpr int Id = 45;
    // high is sent as one byte. Its print words are lowercase, unlike SetPwrBtn and SetSysReset.
    explicit SetPwrOkState(bool high) : Tag(Id), high(high) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override;
    const bool high;
};

class SetPwm : public serialio::Tag {
public:
    static constexpr int Id = 46;
    // channel enters the key the way motor does in the motor requests. ratio is an unsigned char,
    // so it ranges from 0 to 255.
    SetPwm(int channel, unsigned char ratio) : Tag(Id), channel(channel), ratio(ratio) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey::selector(Id, channel); }
    QString signature() const override { return key().text(); }
    QString print() const override;
    const int channel;
    const unsigned char ratio;
};

class SetMotorOn : public serialio::Tag {
public:
    static constexpr int Id = 47;
    // Keyed by motor, so switching one motor on and another off gives two distinct keys.
    SetMotorOn(int motor, bool on) : Tag(Id), motor(motor), on(on) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey::selector(Id, motor); }
    QString signature() const override { return key().text(); }
    QString print() const override;
    const int motor;
    const bool on;
};

class SetPwrBtn : public serialio::Tag {
public:
    static constexpr int Id = 48;
    // One byte with a key from Id alone. It prints High or Low.
    explicit SetPwrBtn(bool high) : Tag(Id), high(high) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override;
    const bool high;
};

class SetSysReset : public serialio::Tag {
public:
    static constexpr int Id = 49;
    // Same shape as SetPwrBtn with Id 49.
    explicit SetSysReset(bool high) : Tag(Id), high(high) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override;
    const bool high;
};

class SetIpAddress : public serialio::Tag {
public:
    static constexpr int Id = 56;
    // Both values are 32-bit, sent as address then mask and printed as dotted quads. key() ignores
    // both.
    SetIpAddress(unsigned int address, unsigned int mask) : Tag(Id), address(address), mask(mask) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override;
    const unsigned int address;
    const unsigned int mask;
};

class SetEmergencyBumper : public serialio::Tag {
public:
    static constexpr int Id = 57;
    // One byte with a key from Id alone. It prints On or Off.
    explicit SetEmergencyBumper(bool on) : Tag(Id), on(on) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override;
    const bool on;
};

class SetMotorMode : public serialio::Tag {
public:
    static constexpr int Id = 58;
    // mode is a raw byte. print() names only 0, 1 and 2, but any value is stored and sent.
    SetMotorMode(int motor, unsigned char mode) : Tag(Id), motor(motor), mode(mode) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey::selector(Id, motor); }
    QString signature() const override { return key().text(); }
    QString print() const override;
    const int motor;
    const unsigned char mode;
};

class ResetLpc : public serialio::Tag {
public:
    static constexpr int Id = 59;
    // true prints as entering the USB bootloader and false as a simple reset. Both share one key.
    explicit ResetLpc(bool enterBootloader) : Tag(Id), enterBootloader(enterBootloader) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override;
    const bool enterBootloader;
};

class SetMotorAccelLimits : public serialio::Tag {
public:
    static constexpr int Id = 66;
    // Keyed by motor. The two limits are sent minimum first and printed through num() with a
    // second argument of 2.
    SetMotorAccelLimits(int motor, float minAccel, float maxAccel)
        : Tag(Id), motor(motor), minAccel(minAccel), maxAccel(maxAccel) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey::selector(Id, motor); }
    QString signature() const override { return key().text(); }
    QString print() const override;
    const int motor;
    const float minAccel, maxAccel;
};

class GetMotorAccelLimits : public serialio::Tag {
public:
    static constexpr int Id = 68;
    // A read request that still carries a payload: the motor byte. The key includes motor, so
    // reads for different motors stay distinct.
    explicit GetMotorAccelLimits(int motor) : Tag(Id), motor(motor) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey::selector(Id, motor); }
    QString signature() const override { return key().text(); }
    QString print() const override;
    const int motor;
};

// A CAN message to send, and the board's reply of the same id. The identifier is limited to
// 11 bits (2047), the data length code to 8; data bytes beyond it are 0.
class CanMsg : public serialio::Tag {
public:
    static constexpr int Id = 72;
    static constexpr unsigned short MaxIdentifier = 2047;
    static constexpr unsigned char MaxDlc = 8;
    // Copies min(dlc, 8) bytes from data, which the caller guarantees to hold that many.
    CanMsg(unsigned short identifier, unsigned char dlc, const unsigned char* data);
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    // The key is built from Id alone, so messages with different CAN identifiers or data share one
    // key.
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override;
    static QSharedPointer<serialio::Tag> decode(QIODevice* device);

    // These fields are assignable, unlike other requests' fields, so the constructor's limits do
    // not hold after assignment. print() reads data[0] through data[dlc-1], so dlc must stay at
    // most 8.
    unsigned short identifier;
    unsigned char dlc;
    unsigned char data[8];
};

class SetNrst : public serialio::Tag {
public:
    static constexpr int Id = 73;
    explicit SetNrst(bool on) : Tag(Id), on(on) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    // TagKey::value puts the on flag into the key. An on request and an off request therefore
    // differ, while two of the same state share a key.
    serialio::TagKey key() const { return serialio::TagKey::value(Id, on); }
    QString signature() const override { return key().text(); }
    QString print() const override;
    const bool on;
};

class SetBoot : public serialio::Tag {
public:
    static constexpr int Id = 76;
    // value is an int but is written as a single byte. The key ignores it.
    explicit SetBoot(int value) : Tag(Id), value(value) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override;
    const int value;
};

class ChargerGetVersion : public serialio::Tag {
public:
    static constexpr int Id = 83;
    // Keyed by charger, but print() shows only the name, not which charger.
    explicit ChargerGetVersion(int charger) : Tag(Id), charger(charger) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey::selector(Id, charger); }
    QString signature() const override { return key().text(); }
    QString print() const override { return QStringLiteral("TAG_CHARGER_GET_VERSION"); }
    const int charger;
};

class ChargerClearError : public serialio::Tag {
public:
    static constexpr int Id = 84;
    // Same shape as ChargerGetVersion with Id 84: the charger byte is sent and keyed, but not
    // printed.
    explicit ChargerClearError(int charger) : Tag(Id), charger(charger) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey::selector(Id, charger); }
    QString signature() const override { return key().text(); }
    QString print() const override { return QStringLiteral("TAG_CHARGER_CLEAR_ERROR"); }
    const int charger;
};

class SetBatteryMin : public serialio::Tag {
public:
    static constexpr int Id = 86;
    // Two float thresholds take eight bytes, pb then nimh. Both share one key.
    SetBatteryMin(float pb, float nimh) : Tag(Id), pb(pb), nimh(nimh) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override;
    const float pb, nimh;
};

class GetGPAIN : public serialio::Tag {
public:
    static constexpr int Id = 91;
    // channel is sent but left out of both the key and the print text, so reads of different
    // channels share a key.
    explicit GetGPAIN(int channel) : Tag(Id), channel(channel) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override { return QStringLiteral("TAG_GET_GPAIN"); }
    const int channel;
};

class SetGyroParam : public serialio::Tag {
public:
    static constexpr int Id = 95;
    // Bias and Scale are the two named selector values. Nothing in the constructor limits selector
    // to them.
    static constexpr unsigned char Bias = 0;
    static constexpr unsigned char Scale = 1;
    SetGyroParam(unsigned char selector, float value) : Tag(Id), selector(selector), value(value) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    // The key comes from Id alone, so setting the bias and setting the scale share one key.
    serialio::TagKey key() const { return serialio::TagKey(Id); }
    QString print() const override;
    const unsigned char selector;
    const float value;
};

class SetMotorDebug : public serialio::Tag {
public:
    static constexpr int Id = 101;
    // Keyed by motor. The payload is only the motor byte.
    explicit SetMotorDebug(int motor) : Tag(Id), motor(motor) {}
    QByteArray encode() const override { return serialio::encodeRequest(*this); }
    int write(char* out, int room) const;
    serialio::TagKey key() const { return serialio::TagKey::selector(Id, motor); }
    QString signature() const override { return key().text(); }
    QString print() const override;
    const int motor;
};

} // namespace zel::valdrimo3::mculink::tag
