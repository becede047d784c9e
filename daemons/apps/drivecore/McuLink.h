#pragma once

#include "ControlSettings.h"
#include "DriveControl.h"

#include "zel/rpc/ClientInfo.h"
#include "zel/valdrimo3/mculink/McuLink.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QVector>

class QJsonObject;
class QTimer;
class TickTimer;

// The JSON text of a published document: {"TYPE": type, "payload": payload}.
QByteArray typedDocument(const QString& type, const QJsonObject& payload);

// The drive controller: owns the IO-board link, runs the start-up exchange and the 20 ms control
// tick, turns bus commands into board requests and board replies into Qt signals.
class McuLink : public QObject, public zel::valdrimo3::mculink::McuLink {
    Q_OBJECT
public:
    McuLink();
    ~McuLink() override;

    // Switches main sets from the bus parameters before the bus connection is started.
    void setPollGyroAngle(bool on) { _pollGyroAngle = on; }
    void setLogGyroSamples(bool on) { _logGyroSamples = on; }
    void setGyroScale(float scale) { _gyroScale = scale; }

    // Publishes the controller information document with both version texts.
    void sendControllerVersion();

    // Sends 0 to every motor at once and stops the tick, for the end of the program; best
    // effort: a link that is closed sends nothing.
    void stopWheels();

signals:
    void controllerinfo(const QByteArray& jsonData);
    void distanceSensorReadings(const QVector<float>& values);
    void allMotorPidParameters(const QVector<float>& kp, const QVector<float>& ki,
                               const QVector<float>& kd);
    void allAnalogInputs(const QVector<float>& values);
    void allDigitalInputs(const QVector<bool>& values);
    void bumper(bool on);
    void powerButton(bool pressed);
    void fpgaPower(bool on);
    void pwrOkState(bool high);
    void allMotorReadings(const QVector<float>& speeds, const QVector<int>& positions,
                          const QVector<float>& currents, float dt);
    void powerSourceReadings(float voltage, float current, bool externalPower, int chargers,
                             const QString& batteryType, bool batteryLow, int shutdownCounter);
    void gyroZAngle(double angle, double velocity);
    void charger0Info(unsigned int time, float batteryVoltage, float chargingCurrent,
                      float bat1temp, float bat2temp, int state_number, const QString& state);
    void charger1Info(unsigned int time, float batteryVoltage, float chargingCurrent,
                      float bat1temp, float bat2temp, int state_number, const QString& state);
    void charger2Info(unsigned int time, float batteryVoltage, float chargingCurrent,
                      float bat1temp, float bat2temp, int state_number, const QString& state);
    void charger0Version(int major, int minor, int patch);
    void charger1Version(int major, int minor, int patch);
    void charger2Version(int major, int minor, int patch);
    void charger0Error(unsigned int time, const QString& message);
    void charger1Error(unsigned int time, const QString& message);
    void charger2Error(unsigned int time, const QString& message);
    void log(const QString& message, int level);
    void motor_debug(int motor, const QVector<unsigned int>& times,
                     const QVector<float>& speed_setpoints, const QVector<float>& speeds,
                     const QVector<float>& currents, const QVector<float>& control_points);
    void kalmeno_charger_info(const QByteArray& jsonData);
    void motorSetpointNotZero();

public slots:
    void start();
    void stop();
    void set_omnidrive(float vx, float vy, float omega, const zel::rpc::ClientInfo& info);

    void set_motor0_setpoint(float value, const zel::rpc::ClientInfo& info);
    void motor0_reset_position(int value, const zel::rpc::ClientInfo& info);
    void set_motor1_setpoint(float value, const zel::rpc::ClientInfo& info);
    void motor1_reset_position(int value, const zel::rpc::ClientInfo& info);
    void set_motor2_setpoint(float value, const zel::rpc::ClientInfo& info);
    void motor2_reset_position(int value, const zel::rpc::ClientInfo& info);
    void set_motor3_setpoint(float value);
    void motor3_reset_position(int value, const zel::rpc::ClientInfo& info);
    void set_motor_setpoints(float m0, float m1, float m2, const zel::rpc::ClientInfo& info);
    void set_pid_parameters(unsigned int motor, float kp, float ki, float kd);
    void setPiControllerEnabled(int motor, bool enabled);
    void setQX42Address(const QHostAddress& address, const QHostAddress& netmask);
    void set_emergency_bumper(bool on);
    void set_digital_output(unsigned int index, bool state);
    void set_digital_output_array(const QVector<bool>& states);
    void set_relay(unsigned int index, bool state);
    void set_relay_array(const QVector<bool>& states);
    void charger0_clear_error();
    void charger1_clear_error();
    void charger2_clear_error();
    void start_hotswap();
    void start_motor_debug(int motor);

private slots:
    void on_startTimer_timeout();
    void on_timer_timeout();
    void on_motorTimer_timeout();

protected:
    // Board replies.
    void hardwareVersionCb(const char* version) override;
    void softwareVersionCb(const char* version) override;
    void logCb(const char* text) override;
    void distanceSensorReadingsCb(const float* readings, int count) override;
    void allMotorPidParametersCb(const float* kp, const float* ki, const float* kd,
                                 int count) override;
    void allAnalogInputsCb(const float* values, int count) override;
    void allDigitalInputsCb(unsigned char mask) override;
    void bumperCb(bool on) override;
    void powerButtonCb(bool pressed) override;
    void fpgaPowerCb(bool on) override;
    void pwrOkStateCb(bool high) override;
    void allMotorReadingsCb(const int* speeds, const int* positions, const float* currents,
                            int count) override;
    void ipAddressCb(unsigned int address, unsigned int netmask) override;
    void powerSourceReadingsCb(float voltage, float current, bool externalPower, int chargers,
                               const char* batteryType, bool batteryLow,
                               int shutdownCounter) override;
    void motorAccelLimitsCb(int motor, float minAccel, float maxAccel) override;
    void gyroZAngleCb(float angle, float rate) override;
    void configResetCb(bool reset) override;
    void gyroDataCb(const unsigned int* times, int n, const float* values, int m) override;
    void gyroParamCb(float bias, float scale) override;
    void motorDebugCb(int motor, unsigned int startTime, int interval, QVector<int> speed,
                      QVector<int> setpoint, QVector<float> current, QVector<int> control) override;
    void infoCb(const char* text) override;
    void warningCb(const char* text) override;
    void errorCb(const char* text) override;
    void chargerInfoCb(int charger, unsigned int time, float voltage, float current, float temp1,
                       float temp2, int stateNumber, const char* state) override;
    void chargerVersionCb(int charger, int major, int minor, int patch) override;
    void chargerErrorCb(int charger, unsigned int time, const char* message) override;
    void kalmenoChargerInfoCb(QVector<unsigned int> times, QVector<bool> loading,
                              QVector<bool> connected, QVector<bool> externalPower,
                              QVector<bool> chargerConnected, QVector<float> voltages,
                              QVector<int> capacities, QVector<bool> batteryLow,
                              QVector<QString> versions, QString message) override;

private:
    void updateOmnidrive();
    // Queues the set-points of a drive step and keeps its state.
    void apply(const DriveStep& step);
    // Reads every frame that the board has sent since the last tick: its own reports, the answer
    // to a probe, an answer that came late. Any of them shows the board is answering.
    void readWaitingFrames();
    // Queues 0 for all four motors, leaves the velocity mode and forgets the ramp.
    void stopAllMotors();
    // The direct set-point of motor 0, 1 or 2.
    void setDirectSetpoint(int motor, float value);
    void restartWatchdog();
    void writeVersionRecord();

    TickTimer* _timer; // the control tick, on an absolute 20 ms schedule
    QTimer* _startTimer;
    QTimer* _motorTimer;
    int _startupCount = 0;
    QElapsedTimer _readingsTime;
    // The readings of every tick are handed on in these, so that their storage is kept from one
    // tick to the next.
    QVector<float> _speedValues, _currentValues, _distanceValues, _analogValues;
    QVector<int> _positionValues;
    QVector<bool> _digitalValues;
    QElapsedTimer _unanswered; // since the oldest tick request without an answer; invalid: none
    int _parseErrors = 0;
    unsigned char _digitalOutputs = 0;
    unsigned char _relays = 0;
    DriveState _drive; // drive mode, ramped velocity and target
    ControlSettings _settings;
    bool _pollGyroAngle = false;
    bool _logGyroSamples = false;
    float _gyroScale = 1.0f;
    QString _hardwareVersion;
    QString _softwareVersion;
};
