/*
 * Implements each McuLink callback that Com overrides by turning its raw arguments into Qt values
 * and emitting the matching signal right away; the constructor only sets the reporting level. C
 * strings go through fromUtf8Text, pointer-and-count arrays go through toVector, and scalars pass
 * unchanged. Each override emits exactly one signal and does nothing else.
 */
#include "Com.h"

#include "zel/valdrimo3/mculink/QtValues.h"

using zel::valdrimo3::mculink::fromUtf8Text;
using zel::valdrimo3::mculink::toVector;

Com::Com() {
    setVerbosity(2);
}

void Com::hardwareVersionCb(const char* version) {
    emit hardwareVersion(fromUtf8Text(version));
}
void Com::softwareVersionCb(const char* version) {
    emit softwareVersion(fromUtf8Text(version));
}
// A text passed to logCb, as ActorView does for a refused IP address, leaves as the log signal.
void Com::logCb(const char* s) {
    emit log(fromUtf8Text(s));
}
void Com::distanceSensorReadingsCb(const float* readings, int count) {
    emit distanceSensorReadings(toVector(readings, count));
}
void Com::allMotorSpeedsCb(const int* speeds, int count) {
    emit allMotorSpeeds(toVector(speeds, count));
}
void Com::allMotorPositionsCb(const int* positions, int count) {
    emit allMotorPositions(toVector(positions, count));
}
// One count serves all three arrays, so the three vectors have the same length.
void Com::allMotorPidParametersCb(const float* kp, const float* ki, const float* kd, int count) {
    emit allMotorPidParameters(toVector(kp, count), toVector(ki, count), toVector(kd, count));
}
void Com::odometryCb(float x, float y, float rot) {
    emit odometry(x, y, rot);
}
void Com::allMotorCurrentReadingsCb(const float* currents, int count) {
    emit allMotorCurrentReadings(toVector(currents, count));
}
void Com::allAnalogInputsCb(const float* values, int count) {
    emit allAnalogInputs(toVector(values, count));
}
// The mask is widened to int, so receivers get a value from 0 to 255.
void Com::allDigitalInputsCb(unsigned char mask) {
    emit allDigitalInputs(static_cast<int>(mask));
}
void Com::bumperCb(bool on) {
    emit bumper(on);
}
void Com::powerButtonCb(bool pressed) {
    emit powerButton(pressed);
}
void Com::fpgaPowerCb(bool on) {
    emit fpgaPower(on);
}
void Com::pwrOkStateCb(bool high) {
    emit pwrOkState(high);
}
void Com::comExpressStatesCb(bool sus_s3, bool sus_s4, bool sus_s5, bool thrm, bool thrmtrip) {
    emit comExpressStates(sus_s3, sus_s4, sus_s5, thrm, thrmtrip);
}
void Com::allMotorReadingsCb(const int* speeds, const int* positions, const float* currents,
                             int count) {
    // The three vectors share the one count, so their lengths are equal.
    emit allMotorReadings(toVector(speeds, count), toVector(positions, count),
                          toVector(currents, count));
}
void Com::ipAddressCb(unsigned int address, unsigned int netmask) {
    // Both values pass unchanged into the signal's quint32 parameters.
    emit ipAddress(address, netmask);
}
void Com::powerSourceReadingsCb(float batteryVoltage, float systemCurrent, bool extPower,
                                int numChargers, const char* batteryType, bool batteryLow,
                                int batteryLowShutdownCounter) {
    emit powerSourceReadings(batteryVoltage, systemCurrent, extPower, numChargers,
                             fromUtf8Text(batteryType), batteryLow, batteryLowShutdownCounter);
}
void Com::motorAccelLimitsCb(int motor, float minAccel, float maxAccel) {
    emit motorAccelLimits(motor, minAccel, maxAccel);
}
void Com::gyroZAngleCb(float angle, float velocity) {
    emit gyroZAngle(angle, velocity);
}
// A null data pointer gives an empty array whatever dlc says; otherwise dlc bytes are copied into
// the array. The signal carries no dlc, so the array's length stands for it.
void Com::canMsgCb(unsigned short id, unsigned char dlc, const unsigned char* data) {
    emit canMsg(id, data ? QByteArray(reinterpret_cast<const char*>(data), dlc) : QByteArray());
}
void Com::nrstCb(bool on) {
    emit nrst(on);
}
void Com::bootCb(int value) {
    emit boot(value);
}
void Com::chargerInfoCb(int charger, unsigned int time, float batteryVoltage, float chargingCurrent,
                        float bat1temp, float bat2temp, int stateNumber, const char* state) {
    emit chargerInfo(charger, time, batteryVoltage, chargingCurrent, bat1temp, bat2temp,
                     stateNumber, fromUtf8Text(state));
}
void Com::chargerVersionCb(int charger, int major, int minor, int patch) {
    emit chargerVersion(charger, major, minor, patch);
}
void Com::chargerErrorCb(int charger, unsigned int time, const char* message) {
    emit chargerError(charger, time, fromUtf8Text(message));
}
void Com::batteryMinCb(float voltage) {
    emit batteryMin(voltage);
}
void Com::gpainCb(int channel, float voltage) {
    emit gpain(channel, voltage);
}
void Com::versionBitsCb(bool version0, bool version1) {
    emit versionBits(version0, version1);
}
void Com::gyroParamCb(float bias, float scale) {
    emit gyroParam(bias, scale);
}
// The battery-low flags and version strings are unnamed and dropped; the signal carries the other
// eight values.
void Com::kalmenoChargerInfoCb(QVector<unsigned int> times, QVector<bool> loading,
                               QVector<bool> connected, QVector<bool> externalPower,
                               QVector<bool> chargerConnected, QVector<float> voltages,
                               QVector<int> capacities, QVector<bool>, QVector<QString>,
                               QString text) {
    emit kalmenoChargerInfo(times, loading, connected, externalPower, chargerConnected, voltages,
                            capacities, text);
}
// For example, a start time of 4294967295 arrives as -1, and 2147483648 arrives as -2147483648.
void Com::motorDebugCb(int motor, unsigned int startTime, int deltaTime, QVector<int> speeds,
                       QVector<int> setpoints, QVector<float> currents, QVector<int> controls) {
    // The board's start time is handed on as the signed 32-bit value of its bits.
    emit motorDebug(motor, static_cast<int>(startTime), deltaTime, speeds, setpoints, currents,
                    controls);
}
// Info, warning and error texts leave as three separate signals, apart from logCb's log.
void Com::infoCb(const char* s) {
    emit info(fromUtf8Text(s));
}
void Com::warningCb(const char* s) {
    emit warning(fromUtf8Text(s));
}
void Com::errorCb(const char* s) {
    emit error(fromUtf8Text(s));
}
