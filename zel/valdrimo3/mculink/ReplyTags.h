/*
 * Declares one tag class per reply. The macro gives each class the constant Id that its
 * constructor passes to Tag, the print() override and the static decode(), and it leaves the
 * fields that follow public. Every field starts at zero, false or empty, so a tag made directly
 * prints those defaults. The ids used here are all distinct.
 */
#pragma once

#include "zel/valdrimo3/serialio/Tag.h"

#include <QString>
#include <QVector>

class QIODevice;

namespace zel::valdrimo3::mculink::tag {

// Board-to-host replies of fixed layout. Each is read by its static decode() from the device
// positioned after the id byte; a malformed one raises TagException. Fields are filled only
// by decode(). The charger, motor-debug and gyroscope-data replies are in ChargerTags.h.

#define ZEL_MCULINK_REPLY(Name, TagId)                                                             \
public:                                                                                            \
    static constexpr int Id = TagId;                                                               \
    Name() : Tag(Id) {}                                                                            \
    QString print() const override;                                                                \
    static QSharedPointer<serialio::Tag> decode(QIODevice* device);

// decode() fills readings with nine floats, one per sensor, taken from the first 36 payload bytes.
class DistanceSensorReadings : public serialio::Tag {
    ZEL_MCULINK_REPLY(DistanceSensorReadings, 6)
    QVector<float> readings;
};

// Holds four signed 16-bit speeds, one per motor, widened to int.
class AllMotorSpeeds : public serialio::Tag {
    ZEL_MCULINK_REPLY(AllMotorSpeeds, 11)
    QVector<int> speeds;
};

class AllMotorPositions : public serialio::Tag {
    ZEL_MCULINK_REPLY(AllMotorPositions, 14)
    QVector<int> positions;
};

// kp, ki and kd hold four values each, and index i gives motor i's gains, so the three vectors
// always have equal sizes.
class AllMotorPidParameters : public serialio::Tag {
    ZEL_MCULINK_REPLY(AllMotorPidParameters, 17)
    QVector<float> kp, ki, kd;
};

class Odometry : public serialio::Tag {
    ZEL_MCULINK_REPLY(Odometry, 23)
    float x = 0, y = 0, phi = 0;
};

class AllMotorCurrentReadings : public serialio::Tag {
    ZEL_MCULINK_REPLY(AllMotorCurrentReadings, 27)
    QVector<float> currents;
};

class AllAnalogInputs : public serialio::Tag {
    ZEL_MCULINK_REPLY(AllAnalogInputs, 33)
    QVector<float> values;
};

// mask is the raw input byte exactly as the board sent it.
class AllDigitalInputs : public serialio::Tag {
    ZEL_MCULINK_REPLY(AllDigitalInputs, 35)
    unsigned char mask = 0;
};

class Bumper : public serialio::Tag {
    ZEL_MCULINK_REPLY(Bumper, 37)
    bool hit = false;
};

class PowerButton : public serialio::Tag {
    ZEL_MCULINK_REPLY(PowerButton, 39)
    bool pressed = false;
};

class FpgaPower : public serialio::Tag {
    ZEL_MCULINK_REPLY(FpgaPower, 42)
    bool on = false;
};

class PwrOkState : public serialio::Tag {
    ZEL_MCULINK_REPLY(PwrOkState, 44)
    bool high = false;
};

class ComExpressStates : public serialio::Tag {
    ZEL_MCULINK_REPLY(ComExpressStates, 51)
    bool sus_s3 = false, sus_s4 = false, sus_s5 = false, thrm = false, thrmtrip = false;
};

// decode() appends to the three vectors together, four entries each, which lets print() index them
// with one counter.
class AllMotorReadings : public serialio::Tag {
    ZEL_MCULINK_REPLY(AllMotorReadings, 53)
    QVector<int> speeds;
    QVector<int> positions;
    QVector<float> currents;
};

class IpAddress : public serialio::Tag {
    ZEL_MCULINK_REPLY(IpAddress, 55)
    unsigned int address = 0;
    unsigned int mask = 0;
};

// batteryType holds a name, not the board's code: decode() maps codes 0 to 2 to names and gives
// Unknown for any other code.
class PowerSourceReadings : public serialio::Tag {
    ZEL_MCULINK_REPLY(PowerSourceReadings, 65)
    float voltage = 0;
    float current = 0;
    bool externalPower = false;
    int numChargers = 0;
    QString batteryType;
    bool batteryLow = false;
    int batteryShutdownCounter = 0;
};

// motor comes from a signed byte, so it ranges from -128 to 127.
class MotorAccelLimits : public serialio::Tag {
    ZEL_MCULINK_REPLY(MotorAccelLimits, 67)
    int motor = 0;
    float minAccel = 0;
    float maxAccel = 0;
};

class GyroZAngle : public serialio::Tag {
    ZEL_MCULINK_REPLY(GyroZAngle, 70)
    float angle = 0;
    float rate = 0;
};

class Nrst : public serialio::Tag {
    ZEL_MCULINK_REPLY(Nrst, 75)
    bool on = false;
};

// value comes from an unsigned byte, so it ranges from 0 to 255.
class Boot : public serialio::Tag {
    ZEL_MCULINK_REPLY(Boot, 78)
    int value = 0;
};

class ConfigReset : public serialio::Tag {
    ZEL_MCULINK_REPLY(ConfigReset, 79)
    bool on = false;
};

class BatteryMin : public serialio::Tag {
    ZEL_MCULINK_REPLY(BatteryMin, 88)
    float voltage = 0;
};

class GPAIN : public serialio::Tag {
    ZEL_MCULINK_REPLY(GPAIN, 92)
    int channel = 0;
    float voltage = 0;
};

class VersionBits : public serialio::Tag {
    ZEL_MCULINK_REPLY(VersionBits, 94)
    bool bit0 = false;
    bool bit1 = false;
};

class GyroParam : public serialio::Tag {
    ZEL_MCULINK_REPLY(GyroParam, 97)
    float bias = 0;
    float scale = 0;
};

// Info, Warning and Error each keep one text, which is null when the payload is empty.
class Info : public serialio::Tag {
    ZEL_MCULINK_REPLY(Info, 250)
    QString text;
};

class Warning : public serialio::Tag {
    ZEL_MCULINK_REPLY(Warning, 251)
    QString text;
};

class Error : public serialio::Tag {
    ZEL_MCULINK_REPLY(Error, 252)
    QString text;
};

} // namespace zel::valdrimo3::mculink::tag
