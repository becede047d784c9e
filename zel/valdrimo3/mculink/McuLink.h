#pragma once

#include "zel/valdrimo3/serialio/Com.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <cstddef>

namespace zel::valdrimo3::mculink {

// The IO board's programming interface. Request methods only queue (dropped while closed) and
// allocate nothing; transmit() sends the queue as one frame and parse() hands each of the board's
// replies to its callback (parse_i()), which does nothing here: owners derive and override what
// they need. Pointers and texts given to a callback are valid during the call only.
//
// The virtual operations continue those of Com in this order, and McuLink adds no field: owners
// built elsewhere derive from it. An addition goes after errorCb().
class McuLink : public serialio::Com {
public:
    McuLink();

    // The frame that sets motors 0 to motors - 1 to 0 and asks for nothing else, as transmit()
    // would send it: for a write made without the link (a handler of a fatal signal).
    static QByteArray stopFrame(int motors);

    void getDistanceSensorReadings();
    void setMotorSpeed(int motor, int speed);
    void getAllMotorSpeeds();
    void setMotorPosition(int motor, int position);
    void getAllMotorPositions();
    void setMotorPidParameters(int motor, float kp, float ki, float kd);
    void getAllMotorPidParameters();
    void setAllDigitalOutputs(unsigned char mask);
    void setAllRelays(unsigned char mask);
    void setOdometry(float x, float y, float phi);
    void setOdometryRotation(float phi);
    void getOdometry();
    void getAllMotorCurrentReadings();
    void getAllAnalogInputs();
    void getAllDigitalInputs();
    void getBumper();
    void getPowerButton();
    void setFpgaPower(bool on);
    void getFpgaPower();
    void getPwrOkState();
    void setPwrOkState(bool high);
    void setPwm(int channel, int ratio);
    void setMotorOn(int motor, bool on);
    void setPwrBtn(bool high);
    void setSysReset(bool high);
    void getComExpressStates();
    void getAllMotorReadings();
    void getIpAddress();
    void setIpAddress(unsigned int address, unsigned int mask);
    void setEmergencyBumper(bool on);
    void setMotorMode(int motor, int mode);
    void resetLpc(bool enterBootloader);
    void powerOff();
    void setMotorAccelLimits(int motor, float minAccel, float maxAccel);
    void getMotorAccelLimits(int motor);
    void getGyroZAngle();
    void getCanMsg();
    // Sends a CAN message: id limited to 2047, dlc to 8, the first dlc bytes taken from data,
    // which holds at least that many.
    void canMsg(unsigned short id, unsigned char dlc, unsigned char* data);
    // The same for a buffer of size bytes: one of fewer than dlc (limited) bytes is refused with
    // a log text, and nothing is queued.
    void canMsg(unsigned short id, unsigned char dlc, const unsigned char* data, std::size_t size);
    void setNrst(bool on);
    void getNrst();
    void setBoot(int value);
    void getBoot();
    void chargerGetVersion(int charger);
    void chargerClearError(int charger);
    void setBatteryMin(float pb, float nimh);
    void getBatteryMin();
    void getGyroData();
    void getGPAIN(int channel);
    void getVersionBits();
    void getGyroParam();
    void setGyroBias(float bias);
    void setGyroScale(float scale);
    void setKalmenoChargerHotswapStart();
    void setMotorDebug(int motor);

    // Calls the reply's callback with its values; for a reply without one, logCb() gets "No
    // action for tag %1 implemented".
    void parse_i(QSharedPointer<serialio::Tag> tag) override;

    virtual void distanceSensorReadingsCb(float const*, int) {}
    virtual void allMotorSpeedsCb(int const*, int) {}
    virtual void allMotorPositionsCb(int const*, int) {}
    virtual void allMotorPidParametersCb(float const*, float const*, float const*, int) {}
    virtual void odometryCb(float, float, float) {}
    virtual void allMotorCurrentReadingsCb(float const*, int) {}
    virtual void allAnalogInputsCb(float const*, int) {}
    virtual void allDigitalInputsCb(unsigned char) {}
    virtual void bumperCb(bool) {}
    virtual void powerButtonCb(bool) {}
    virtual void fpgaPowerCb(bool) {}
    virtual void pwrOkStateCb(bool) {}
    virtual void comExpressStatesCb(bool, bool, bool, bool, bool) {}
    virtual void allMotorReadingsCb(int const*, int const*, float const*, int) {}
    virtual void ipAddressCb(unsigned int, unsigned int) {}
    virtual void powerSourceReadingsCb(float, float, bool, int, char const*, bool, int) {}
    virtual void motorAccelLimitsCb(int, float, float) {}
    virtual void gyroZAngleCb(float, float) {}
    virtual void canMsgCb(unsigned short, unsigned char, unsigned char const*) {}
    virtual void nrstCb(bool) {}
    virtual void bootCb(int) {}
    virtual void configResetCb(bool) {}
    virtual void chargerInfoCb(int, unsigned int, float, float, float, float, int, char const*) {}
    virtual void chargerVersionCb(int, int, int, int) {}
    virtual void chargerErrorCb(int, unsigned int, char const*) {}
    virtual void batteryMinCb(float) {}
    virtual void gyroDataCb(unsigned int const*, int, float const*, int) {}
    virtual void gpainCb(int, float) {}
    virtual void versionBitsCb(bool, bool) {}
    virtual void gyroParamCb(float, float) {}
    virtual void kalmenoChargerInfoCb(QVector<unsigned int>, QVector<bool>, QVector<bool>,
                                      QVector<bool>, QVector<bool>, QVector<float>, QVector<int>,
                                      QVector<bool>, QVector<QString>, QString) {}
    virtual void motorDebugCb(int, unsigned int, int, QVector<int>, QVector<int>, QVector<float>,
                              QVector<int>) {}
    virtual void infoCb(char const*) {}
    virtual void warningCb(char const*) {}
    virtual void errorCb(char const*) {}
};

} // namespace zel::valdrimo3::mculink
