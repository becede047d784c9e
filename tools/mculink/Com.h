/*
 * Declares Com, which takes on McuLink's callbacks and pairs each override with a Qt signal, so
 * widgets connect to board replies instead of deriving from the link. QObject comes first among
 * the bases, as moc requires for a Q_OBJECT class with several bases. The signals keep the
 * overrides' order and mostly their arguments. Where they differ, Com.cpp converts: counted
 * pointers become vectors, C strings become QString, and a few values change type or are dropped.
 */
#pragma once

#include "zel/valdrimo3/mculink/McuLink.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVector>

// mculink's link to the IO board: every reply the link reports through a callback while
// parse() (or open()) runs leaves as the signal of the same name, emitted at once on the
// calling thread. Texts arrive decoded as UTF-8, counted arrays as vectors of exactly that
// many values. The configuration-reset and gyroscope-data replies are not forwarded.
// Main thread only; the link has no thread of its own.
class Com : public QObject, public zel::valdrimo3::mculink::McuLink {
    Q_OBJECT
public:
    // The link closed, reporting at verbosity 2 (requests, frames and replies as log texts).
    Com();

    void hardwareVersionCb(const char* version) override;
    void softwareVersionCb(const char* version) override;
    // Feeds the log signal, which is declared last among the signals.
    void logCb(const char* text) override;
    void distanceSensorReadingsCb(const float* readings, int count) override;
    void allMotorSpeedsCb(const int* speeds, int count) override;
    void allMotorPositionsCb(const int* positions, int count) override;
    void allMotorPidParametersCb(const float* kp, const float* ki, const float* kd,
                                 int count) override;
    void odometryCb(float x, float y, float rot) override;
    void allMotorCurrentReadingsCb(const float* currents, int count) override;
    void allAnalogInputsCb(const float* values, int count) override;
    // The mask arrives as unsigned char and leaves through allDigitalInputs as an int.
    void allDigitalInputsCb(unsigned char mask) override;
    void bumperCb(bool on) override;
    void powerButtonCb(bool pressed) override;
    void fpgaPowerCb(bool on) override;
    void pwrOkStateCb(bool high) override;
    void comExpressStatesCb(bool sus_s3, bool sus_s4, bool sus_s5, bool thrm,
                            bool thrmtrip) override;
    void allMotorReadingsCb(const int* speeds, const int* positions, const float* currents,
                            int count) override;
    // The two unsigned int values leave through ipAddress as quint32.
    void ipAddressCb(unsigned int address, unsigned int netmask) override;
    void powerSourceReadingsCb(float batteryVoltage, float systemCurrent, bool extPower,
                               int numChargers, const char* batteryType, bool batteryLow,
                               int batteryLowShutdownCounter) override;
    void motorAccelLimitsCb(int motor, float minAccel, float maxAccel) override;
    void gyroZAngleCb(float angle, float velocity) override;
    // dlc gives the number of bytes at data; the canMsg signal carries only the byte array.
    void canMsgCb(unsigned short id, unsigned char dlc, const unsigned char* data) override;
    void nrstCb(bool on) override;
    void bootCb(int value) override;
    void chargerInfoCb(int charger, unsigned int time, float batteryVoltage, float chargingCurrent,
                       float bat1temp, float bat2temp, int stateNumber, const char* state) override;
    void chargerVersionCb(int charger, int major, int minor, int patch) override;
    void chargerErrorCb(int charger, unsigned int time, const char* message) override;
    void batteryMinCb(float voltage) override;
    void gpainCb(int channel, float voltage) override;
    void versionBitsCb(bool version0, bool version1) override;
    void gyroParamCb(float bias, float scale) override;
    // batteryLow and versions are not forwarded; kalmenoChargerInfo carries the other eight
    // arguments.
    void kalmenoChargerInfoCb(QVector<unsigned int> times, QVector<bool> loading,
                              QVector<bool> connected, QVector<bool> externalPower,
                              QVector<bool> chargerConnected, QVector<float> voltages,
                              QVector<int> capacities, QVector<bool> batteryLow,
                              QVector<QString> versions, QString text) override;
    // startTime is unsigned here but leaves through motorDebug as an int with the same bits.
    void motorDebugCb(int motor, unsigned int startTime, int deltaTime, QVector<int> speeds,
                      QVector<int> setpoints, QVector<float> currents,
                      QVector<int> controls) override;
    void infoCb(const char* text) override;
    void warningCb(const char* text) override;
    void errorCb(const char* text) override;

signals:
    void hardwareVersion(const QString&);
    void softwareVersion(const QString&);
    void distanceSensorReadings(const QVector<float>&);
    void allMotorSpeeds(const QVector<int>&);
    void allMotorPositions(const QVector<int>&);
    void allMotorPidParameters(const QVector<float>& kp, const QVector<float>& ki,
                               const QVector<float>& kd);
    void odometry(float x, float y, float rot);
    void allMotorCurrentReadings(const QVector<float>&);
    void allAnalogInputs(const QVector<float>&);
    // Holds the byte mask, so it ranges from 0 to 255.
    void allDigitalInputs(int value);
    void bumper(bool on);
    void powerButton(bool pressed);
    void fpgaPower(bool);
    void pwrOkState(bool high);
    void comExpressStates(bool sus_s3, bool sus_s4, bool sus_s5, bool thrm, bool thrmtrip);
    // Speeds, positions and currents in that order, all of the same length.
    void allMotorReadings(const QVector<int>&, const QVector<int>&, const QVector<float>&);
    void ipAddress(quint32 address, quint32 netmask);
    void powerSourceReadings(float battery_voltage, float system_current, bool ext_power,
                             int num_chargers, const QString& batteryType, bool batteryLow,
                             int batteryLowShutdownCounter);
    void motorAccelLimits(int motor, float minaccel, float maxaccel);
    void gyroZAngle(float angle, float velocity);
    // The array's size is the frame's data length; it is empty when the link passed no data.
    void canMsg(unsigned short id, const QByteArray& data);
    void nrst(bool);
    void boot(int);
    void chargerInfo(int chargerID, unsigned int time, float batteryVoltage, float chargingCurrent,
                     float bat1temp, float bat2temp, int state_number, const QString& state);
    void chargerVersion(int, int major, int minor, int patch);
    void chargerError(int, unsigned int, const QString& message);
    void batteryMin(float voltage);
    void gpain(int channel, float);
    void versionBits(bool version0, bool version1);
    void gyroParam(float bias, float scale);
    // The first vector holds the charger times, and the final QString is the callback's text
    // argument.
    void kalmenoChargerInfo(QVector<uint>, QVector<bool> accuLoading, QVector<bool> accuConnected,
                            QVector<bool> externalPower, QVector<bool> chargerConnected,
                            QVector<float> voltages, QVector<int> capacities, QString);
    // A board start time above 2147483647 arrives here as a negative number.
    void motorDebug(int, int startTime, int deltaTime, QVector<int> speeds,
                    QVector<int> speed_setpoints, QVector<float> currents,
                    QVector<int> control_points);
    void info(const QString&);
    void warning(const QString&);
    void error(const QString&);
    // Emitted for every text the link passes to logCb.
    void log(const QString&);
};
