/*
 * Tag classes for the replies whose bodies vary in length or carry text. Each class is tied to its
 * reply id by its ZEL_MCULINK_REPLY line and holds the fields that its decode in the matching
 * source fills.
 */
#pragma once

#include "zel/valdrimo3/mculink/ReplyTags.h"

namespace zel::valdrimo3::mculink::tag {

// Replies of variable layout: charger reports, the motor-debug trace and buffered
// gyroscope samples.

class ChargerInfo : public serialio::Tag {
    ZEL_MCULINK_REPLY(ChargerInfo, 80)
    int charger = 0;
    unsigned int time = 0;
    float batteryVoltage = 0;
    float chargingCurrent = 0;
    float bat1temp = 0;
    float bat2temp = 0;
    int state = 0;
    QString stateText;
};

class ChargerEvent : public serialio::Tag {
    ZEL_MCULINK_REPLY(ChargerEvent, 81)
};

class ChargerVersion : public serialio::Tag {
    ZEL_MCULINK_REPLY(ChargerVersion, 82)
    int charger = 0;
    int major = 0;
    int minor = 0;
    int patch = 0;
};

class ChargerError : public serialio::Tag {
    ZEL_MCULINK_REPLY(ChargerError, 85)
    int charger = 0;
    unsigned int time = 0;
    QString message;
};

class GyroData : public serialio::Tag {
    ZEL_MCULINK_REPLY(GyroData, 90)
    QVector<float> values;
    QVector<unsigned int> times;
};

class KalmenoChargerInfo : public serialio::Tag {
    ZEL_MCULINK_REPLY(KalmenoChargerInfo, 98)
    QVector<unsigned int> times;
    QVector<bool> loading;
    QVector<bool> connected;
    QVector<bool> externalPower;
    QVector<bool> chargerConnected;
    QVector<float> voltages;
    QVector<int> capacities;
    QVector<bool> batteryLow;
    QVector<QString> versions;
    QString message;
};

class MotorDebug : public serialio::Tag {
    ZEL_MCULINK_REPLY(MotorDebug, 100)
    int motor = 0;
    unsigned int startTime = 0;
    int period = 0;
    // These four vectors run in parallel, with one entry per 8-byte record.
    QVector<int> speeds;
    QVector<int> setpoints;
    QVector<float> currents;
    QVector<int> controls;
};

} // namespace zel::valdrimo3::mculink::tag
