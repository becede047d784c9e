#include "Com.h"

namespace {

// A null text stays a null string.
QString text(const char* s) {
    return s ? QString::fromUtf8(s) : QString();
}

template <class T> QVector<T> vector(const T* values, int count) {
    QVector<T> v;
    if (values && count > 0) {
        v.reserve(count);
        for (int i = 0; i < count; ++i) {
            v.append(values[i]);
        }
    }
    return v;
}

} // namespace

Com::Com() {
    setVerbosity(2);
}

void Com::hardwareVersionCb(const char* version) {
    emit hardwareVersion(text(version));
}
void Com::softwareVersionCb(const char* version) {
    emit softwareVersion(text(version));
}
void Com::logCb(const char* s) {
    emit log(text(s));
}
void Com::distanceSensorReadingsCb(const float* readings, int count) {
    emit distanceSensorReadings(vector(readings, count));
}
void Com::allMotorSpeedsCb(const int* speeds, int count) {
    emit allMotorSpeeds(vector(speeds, count));
}
void Com::allMotorPositionsCb(const int* positions, int count) {
    emit allMotorPositions(vector(positions, count));
}
void Com::allMotorPidParametersCb(const float* kp, const float* ki, const float* kd, int count) {
    emit allMotorPidParameters(vector(kp, count), vector(ki, count), vector(kd, count));
}
void Com::odometryCb(float x, float y, float rot) {
    emit odometry(x, y, rot);
}
void Com::allMotorCurrentReadingsCb(const float* currents, int count) {
    emit allMotorCurrentReadings(vector(currents, count));
}
void Com::allAnalogInputsCb(const float* values, int count) {
    emit allAnalogInputs(vector(values, count));
}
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
    emit allMotorReadings(vector(speeds, count), vector(positions, count), vector(currents, count));
}
void Com::ipAddressCb(unsigned int address, unsigned int netmask) {
    emit ipAddress(address, netmask);
}
void Com::powerSourceReadingsCb(float batteryVoltage, float systemCurrent, bool extPower,
                                int numChargers, const char* batteryType, bool batteryLow,
                                int batteryLowShutdownCounter) {
    emit powerSourceReadings(batteryVoltage, systemCurrent, extPower, numChargers,
                             text(batteryType), batteryLow, batteryLowShutdownCounter);
}
void Com::motorAccelLimitsCb(int motor, float minAccel, float maxAccel) {
    emit motorAccelLimits(motor, minAccel, maxAccel);
}
void Com::gyroZAngleCb(float angle, float velocity) {
    emit gyroZAngle(angle, velocity);
}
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
                     stateNumber, text(state));
}
void Com::chargerVersionCb(int charger, int major, int minor, int patch) {
    emit chargerVersion(charger, major, minor, patch);
}
void Com::chargerErrorCb(int charger, unsigned int time, const char* message) {
    emit chargerError(charger, time, text(message));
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
void Com::kalmenoChargerInfoCb(QVector<unsigned int> times, QVector<bool> loading,
                               QVector<bool> connected, QVector<bool> externalPower,
                               QVector<bool> chargerConnected, QVector<float> voltages,
                               QVector<int> capacities, QVector<bool>, QVector<QString>,
                               QString text) {
    emit kalmenoChargerInfo(times, loading, connected, externalPower, chargerConnected, voltages,
                            capacities, text);
}
void Com::motorDebugCb(int motor, unsigned int startTime, int deltaTime, QVector<int> speeds,
                       QVector<int> setpoints, QVector<float> currents, QVector<int> controls) {
    // The board's start time is handed on as the signed 32-bit value of its bits.
    emit motorDebug(motor, static_cast<int>(startTime), deltaTime, speeds, setpoints, currents,
                    controls);
}
void Com::infoCb(const char* s) {
    emit info(text(s));
}
void Com::warningCb(const char* s) {
    emit warning(text(s));
}
void Com::errorCb(const char* s) {
    emit error(text(s));
}
