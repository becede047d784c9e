#pragma once

#include "zel/valdrimo3/mculink/utils.h"
#include "zel/valdrimo3/serialio/Tag.h"

#include <cstddef>

class QIODevice;

namespace zel::valdrimo3::mculink::tag {

// Host-to-board requests, plain values that write themselves without allocating. Each encodes as
// id, fixed payload length, payload (little-endian). Keys: the id alone unless queueSelector() is
// overridden (the motor, channel or charger; the value for SetNrst, whose key text is
// "<id>_<value>").

// Requests without payload.
class GetDistanceSensorReadings : public serialio::RequestTag {
public:
    static constexpr int Id = 5;
    GetDistanceSensorReadings() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_DISTANCE_SENSOR_READINGS"); }
};

class GetAllMotorSpeeds : public serialio::RequestTag {
public:
    static constexpr int Id = 10;
    GetAllMotorSpeeds() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_ALL_MOTOR_SPEEDS"); }
};

class GetAllMotorPositions : public serialio::RequestTag {
public:
    static constexpr int Id = 13;
    GetAllMotorPositions() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_ALL_MOTOR_POSITIONS"); }
};

class GetAllMotorPidParameters : public serialio::RequestTag {
public:
    static constexpr int Id = 16;
    GetAllMotorPidParameters() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_ALL_MOTOR_PID_PARAMETERS"); }
};

class GetOdometry : public serialio::RequestTag {
public:
    static constexpr int Id = 22;
    GetOdometry() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_ODOMETRY"); }
};

class GetAllMotorCurrentReadings : public serialio::RequestTag {
public:
    static constexpr int Id = 26;
    GetAllMotorCurrentReadings() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_ALL_MOTOR_CURRENT_READINGS"); }
};

class GetAllAnalogInputs : public serialio::RequestTag {
public:
    static constexpr int Id = 32;
    GetAllAnalogInputs() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_ADC_PARAMETERS"); }
};

class GetAllDigitalInputs : public serialio::RequestTag {
public:
    static constexpr int Id = 34;
    GetAllDigitalInputs() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_ALL_DIGITAL_INPUTS"); }
};

class GetBumper : public serialio::RequestTag {
public:
    static constexpr int Id = 36;
    GetBumper() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_BUMPER"); }
};

class GetPowerButton : public serialio::RequestTag {
public:
    static constexpr int Id = 38;
    GetPowerButton() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_POWER_BUTTON"); }
};

class GetFpgaPower : public serialio::RequestTag {
public:
    static constexpr int Id = 41;
    GetFpgaPower() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_FPGA_POWER"); }
};

class GetPwrOkState : public serialio::RequestTag {
public:
    static constexpr int Id = 43;
    GetPwrOkState() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_PWR_OK_STATE"); }
};

class GetComExpressStates : public serialio::RequestTag {
public:
    static constexpr int Id = 50;
    GetComExpressStates() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_COM_EXPRESS_STATES"); }
};

class GetAllMotorReadings : public serialio::RequestTag {
public:
    static constexpr int Id = 52;
    GetAllMotorReadings() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_ALL_MOTOR_READINGS"); }
};

class GetIpAddress : public serialio::RequestTag {
public:
    static constexpr int Id = 54;
    GetIpAddress() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_IP_ADDRESS"); }
};

class PowerOff : public serialio::RequestTag {
public:
    static constexpr int Id = 60;
    PowerOff() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_POWER_OFF"); }
};

class GetGyroZAngle : public serialio::RequestTag {
public:
    static constexpr int Id = 69;
    GetGyroZAngle() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_GYRO_Z_ANGLE"); }
};

class GetCanMsg : public serialio::RequestTag {
public:
    static constexpr int Id = 71;
    GetCanMsg() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_CAN_MSG"); }
};

class GetNrst : public serialio::RequestTag {
public:
    static constexpr int Id = 74;
    GetNrst() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_NRST"); }
};

class GetBoot : public serialio::RequestTag {
public:
    static constexpr int Id = 77;
    GetBoot() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_BOOT"); }
};

class GetBatteryMin : public serialio::RequestTag {
public:
    static constexpr int Id = 87;
    GetBatteryMin() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_BATTERY_MIN"); }
};

class GetGyroData : public serialio::RequestTag {
public:
    static constexpr int Id = 89;
    GetGyroData() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_GYRODATA"); }
};

class GetVersionBits : public serialio::RequestTag {
public:
    static constexpr int Id = 93;
    GetVersionBits() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GET_VERSIONBITS"); }
};

class GetGyroParam : public serialio::RequestTag {
public:
    static constexpr int Id = 96;
    GetGyroParam() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_GYRO_GET_PARAM"); }
};

class KalmenoChargerHotswapStart : public serialio::RequestTag {
public:
    static constexpr int Id = 99;
    KalmenoChargerHotswapStart() : RequestTag(Id) {}
    int write(char* out, int room) const override { return TagWriter(out, room, Id, 0).size(); }
    QString print() const override { return QStringLiteral("TAG_KALMENO_CHARGER_HOTSWAP_START"); }
};

// Requests with payload.
class SetMotorSpeed : public serialio::RequestTag {
public:
    static constexpr int Id = 9;
    SetMotorSpeed(int motor, short speed) : RequestTag(Id), motor(motor), speed(speed) {}
    int write(char* out, int room) const override;
    int queueSelector() const override { return motor; }
    QString print() const override;
    const int motor;
    const short speed;
};

class SetMotorPosition : public serialio::RequestTag {
public:
    static constexpr int Id = 12;
    SetMotorPosition(int motor, int position) : RequestTag(Id), motor(motor), position(position) {}
    int write(char* out, int room) const override;
    int queueSelector() const override { return motor; }
    QString print() const override;
    const int motor;
    const int position;
};

class SetMotorPidParameters : public serialio::RequestTag {
public:
    static constexpr int Id = 15;
    SetMotorPidParameters(int motor, float kp, float ki, float kd)
        : RequestTag(Id), motor(motor), kp(kp), ki(ki), kd(kd) {}
    int write(char* out, int room) const override;
    int queueSelector() const override { return motor; }
    QString print() const override;
    const int motor;
    const float kp, ki, kd;
};

class SetAllDigitalOutputs : public serialio::RequestTag {
public:
    static constexpr int Id = 18;
    explicit SetAllDigitalOutputs(unsigned char mask) : RequestTag(Id), mask(mask) {}
    int write(char* out, int room) const override;
    QString print() const override;
    const unsigned char mask;
};

class SetAllRelays : public serialio::RequestTag {
public:
    static constexpr int Id = 19;
    explicit SetAllRelays(unsigned char mask) : RequestTag(Id), mask(mask) {}
    int write(char* out, int room) const override;
    QString print() const override;
    const unsigned char mask;
};

class SetOdometry : public serialio::RequestTag {
public:
    static constexpr int Id = 20;
    SetOdometry(float x, float y, float phi) : RequestTag(Id), x(x), y(y), phi(phi) {}
    int write(char* out, int room) const override;
    QString print() const override;
    const float x, y, phi;
};

class SetOdometryRotation : public serialio::RequestTag {
public:
    static constexpr int Id = 21;
    explicit SetOdometryRotation(float phi) : RequestTag(Id), phi(phi) {}
    int write(char* out, int room) const override;
    QString print() const override;
    const float phi;
};

class SetFpgaPower : public serialio::RequestTag {
public:
    static constexpr int Id = 40;
    explicit SetFpgaPower(bool on) : RequestTag(Id), on(on) {}
    int write(char* out, int room) const override;
    QString print() const override;
    const bool on;
};

class SetPwrOkState : public serialio::RequestTag {
public:
    static constexpr int Id = 45;
    explicit SetPwrOkState(bool high) : RequestTag(Id), high(high) {}
    int write(char* out, int room) const override;
    QString print() const override;
    const bool high;
};

class SetPwm : public serialio::RequestTag {
public:
    static constexpr int Id = 46;
    SetPwm(int channel, unsigned char ratio) : RequestTag(Id), channel(channel), ratio(ratio) {}
    int write(char* out, int room) const override;
    int queueSelector() const override { return channel; }
    QString print() const override;
    const int channel;
    const unsigned char ratio;
};

class SetMotorOn : public serialio::RequestTag {
public:
    static constexpr int Id = 47;
    SetMotorOn(int motor, bool on) : RequestTag(Id), motor(motor), on(on) {}
    int write(char* out, int room) const override;
    int queueSelector() const override { return motor; }
    QString print() const override;
    const int motor;
    const bool on;
};

class SetPwrBtn : public serialio::RequestTag {
public:
    static constexpr int Id = 48;
    explicit SetPwrBtn(bool high) : RequestTag(Id), high(high) {}
    int write(char* out, int room) const override;
    QString print() const override;
    const bool high;
};

class SetSysReset : public serialio::RequestTag {
public:
    static constexpr int Id = 49;
    explicit SetSysReset(bool high) : RequestTag(Id), high(high) {}
    int write(char* out, int room) const override;
    QString print() const override;
    const bool high;
};

class SetIpAddress : public serialio::RequestTag {
public:
    static constexpr int Id = 56;
    SetIpAddress(unsigned int address, unsigned int mask)
        : RequestTag(Id), address(address), mask(mask) {}
    int write(char* out, int room) const override;
    QString print() const override;
    const unsigned int address;
    const unsigned int mask;
};

class SetEmergencyBumper : public serialio::RequestTag {
public:
    static constexpr int Id = 57;
    explicit SetEmergencyBumper(bool on) : RequestTag(Id), on(on) {}
    int write(char* out, int room) const override;
    QString print() const override;
    const bool on;
};

class SetMotorMode : public serialio::RequestTag {
public:
    static constexpr int Id = 58;
    SetMotorMode(int motor, unsigned char mode) : RequestTag(Id), motor(motor), mode(mode) {}
    int write(char* out, int room) const override;
    int queueSelector() const override { return motor; }
    QString print() const override;
    const int motor;
    const unsigned char mode;
};

class ResetLpc : public serialio::RequestTag {
public:
    static constexpr int Id = 59;
    explicit ResetLpc(bool enterBootloader) : RequestTag(Id), enterBootloader(enterBootloader) {}
    int write(char* out, int room) const override;
    QString print() const override;
    const bool enterBootloader;
};

class SetMotorAccelLimits : public serialio::RequestTag {
public:
    static constexpr int Id = 66;
    SetMotorAccelLimits(int motor, float minAccel, float maxAccel)
        : RequestTag(Id), motor(motor), minAccel(minAccel), maxAccel(maxAccel) {}
    int write(char* out, int room) const override;
    int queueSelector() const override { return motor; }
    QString print() const override;
    const int motor;
    const float minAccel, maxAccel;
};

class GetMotorAccelLimits : public serialio::RequestTag {
public:
    static constexpr int Id = 68;
    explicit GetMotorAccelLimits(int motor) : RequestTag(Id), motor(motor) {}
    int write(char* out, int room) const override;
    int queueSelector() const override { return motor; }
    QString print() const override;
    const int motor;
};

// A CAN message to send, and the board's reply of the same id. The identifier is limited to
// 11 bits (2047), the data length code to 8; data bytes beyond it are 0.
class CanMsg : public serialio::RequestTag {
public:
    static constexpr int Id = 72;
    static constexpr unsigned short MaxIdentifier = 2047;
    static constexpr unsigned char MaxDlc = 8;
    // Copies min(dlc, 8) bytes from data, which the caller guarantees to hold that many.
    CanMsg(unsigned short identifier, unsigned char dlc, const unsigned char* data);
    int write(char* out, int room) const override;
    QString print() const override;
    static QSharedPointer<serialio::Tag> decode(QIODevice* device);

    unsigned short identifier;
    unsigned char dlc;
    unsigned char data[8];
};

class SetNrst : public serialio::RequestTag {
public:
    static constexpr int Id = 73;
    explicit SetNrst(bool on) : RequestTag(Id), on(on) {}
    int write(char* out, int room) const override;
    int queueSelector() const override { return on ? 1 : 0; }
    QString signature() const override;
    QString print() const override;
    const bool on;
};

class SetBoot : public serialio::RequestTag {
public:
    static constexpr int Id = 76;
    explicit SetBoot(int value) : RequestTag(Id), value(value) {}
    int write(char* out, int room) const override;
    QString print() const override;
    const int value;
};

class ChargerGetVersion : public serialio::RequestTag {
public:
    static constexpr int Id = 83;
    explicit ChargerGetVersion(int charger) : RequestTag(Id), charger(charger) {}
    int write(char* out, int room) const override;
    int queueSelector() const override { return charger; }
    QString print() const override { return QStringLiteral("TAG_CHARGER_GET_VERSION"); }
    const int charger;
};

class ChargerClearError : public serialio::RequestTag {
public:
    static constexpr int Id = 84;
    explicit ChargerClearError(int charger) : RequestTag(Id), charger(charger) {}
    int write(char* out, int room) const override;
    int queueSelector() const override { return charger; }
    QString print() const override { return QStringLiteral("TAG_CHARGER_CLEAR_ERROR"); }
    const int charger;
};

class SetBatteryMin : public serialio::RequestTag {
public:
    static constexpr int Id = 86;
    SetBatteryMin(float pb, float nimh) : RequestTag(Id), pb(pb), nimh(nimh) {}
    int write(char* out, int room) const override;
    QString print() const override;
    const float pb, nimh;
};

class GetGPAIN : public serialio::RequestTag {
public:
    static constexpr int Id = 91;
    explicit GetGPAIN(int channel) : RequestTag(Id), channel(channel) {}
    int write(char* out, int room) const override;
    QString print() const override { return QStringLiteral("TAG_GET_GPAIN"); }
    const int channel;
};

class SetGyroParam : public serialio::RequestTag {
public:
    static constexpr int Id = 95;
    static constexpr unsigned char Bias = 0;
    static constexpr unsigned char Scale = 1;
    SetGyroParam(unsigned char selector, float value)
        : RequestTag(Id), selector(selector), value(value) {}
    int write(char* out, int room) const override;
    QString print() const override;
    const unsigned char selector;
    const float value;
};

class SetMotorDebug : public serialio::RequestTag {
public:
    static constexpr int Id = 101;
    explicit SetMotorDebug(int motor) : RequestTag(Id), motor(motor) {}
    int write(char* out, int room) const override;
    int queueSelector() const override { return motor; }
    QString print() const override;
    const int motor;
};

} // namespace zel::valdrimo3::mculink::tag
