#pragma once

#include "ControlSettings.h"
#include "DriveControl.h"
#include "Handoff.h"
#include "RealTime.h"

#include "zel/rpc/ClientInfo.h"
#include "zel/valdrimo3/mculink/McuLink.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVector>

#include <atomic>
#include <thread>
#include <vector>

class QJsonObject;
class QSocketNotifier;

// The name of the control thread, as /proc shows it.
constexpr char kControlThreadName[] = "control";

// The JSON text of a published document: {"TYPE": type, "payload": payload}.
QByteArray typedDocument(const QString& type, const QJsonObject& payload);

// The drive controller: owns the IO-board link, runs the start-up exchange and the 20 ms control
// tick, turns bus commands into board requests and board replies into Qt signals.
//
// Threads. The object lives on the main thread: its slots (the bus commands), its signals and the
// link's reply callbacks all run there, as every receiver of its signals does. The control thread
// (started by the first start(), real-time at the configured priority) owns the link from then on:
// the start-up exchange, the 20 ms tick, the command age check and every transmit() and parse().
// The two meet only through two hand-offs the control thread never waits on:
// - commands: a slot turns its command into a plain record (a set-point with its send time, an
//   output mask, a board request) and pushes it; each tick takes what waits, if the lock is free;
// - events: each reply tag the control thread reads, and each of its log records as a code and
//   numbers, go the other way; the main thread, woken by an event descriptor, hands the tags to
//   the link's callbacks (which emit the signals) and writes the records.
// So the control thread formats no log record and never blocks on the bus, the logger or the
// main thread. stopWheels() ends it (joined) and takes the link back.
class McuLink : public QObject, public zel::valdrimo3::mculink::McuLink {
    Q_OBJECT
public:
    McuLink();
    ~McuLink() override;

    // Switches main sets from the bus parameters before the bus connection is started.
    void setPollGyroAngle(bool on) { _pollGyroAngle = on; }
    void setLogGyroSamples(bool on) { _logGyroSamples = on; }
    void setGyroScale(float scale) { _gyroScale = scale; }
    // The control thread's SCHED_FIFO priority (0: an ordinary thread); before start().
    void setRealtimePriority(int priority) { _realtimePriority = priority; }

    // Publishes the controller information document with both version texts.
    void sendControllerVersion();

    // Ends the control thread (if it runs), then sends 0 to every motor at once: at the start,
    // as soon as the board is open, and at the end of the program. Best effort: a link that is
    // closed sends nothing. On the main thread.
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
    void set_motor3_setpoint(float value, const zel::rpc::ClientInfo& info);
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

protected:
    // Reply tags read by the control thread are handed to the main thread, which dispatches them
    // to the callbacks below; read on the main thread (before the control thread runs), they are
    // dispatched at once.
    void parse_i(QSharedPointer<zel::valdrimo3::serialio::Tag> tag) override;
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
    // A command for the control thread: a plain record, so that taking it allocates nothing.
    struct Command {
        enum class Kind {
            Setpoint,          // setpoint
            ResetPosition,     // motor index, number
            PidParameters,     // motor index, gains
            PiController,      // motor index, on
            EmergencyBumper,   // on
            DigitalOutputs,    // mask
            Relays,            // mask
            ChargerClearError, // index
            Hotswap,
            MotorDebug,    // index
            ClearRequests, // the board reported an error: drop the requests queued so far
        };
        Kind kind = Kind::Setpoint;
        SetpointCommand setpoint;
        int index = 0;
        int number = 0;
        float gains[3] = {0.0f, 0.0f, 0.0f};
        bool on = false;
        unsigned char mask = 0;
    };
    // What the control thread hands to the main thread: a reply tag, a link text, or one of its
    // log records as a code and numbers.
    struct Event {
        enum class Kind {
            Reply,           // tag, at: when it was read
            HardwareVersion, // text
            SoftwareVersion, // text
            LinkText,        // text
            RealTime,        // realTime
            Budget,          // number: verdict, value: ms used
            StartupTry,      // number
            StartupFailed,
            StartupSuccess, // at
            ParserError,    // number
            NoAnswer,
            MotorTimeout,
        };
        Kind kind = Kind::LinkText;
        QSharedPointer<zel::valdrimo3::serialio::Tag> tag;
        QByteArray text;
        qint64 number = 0;
        qint64 value = 0;
        RealTimeOutcome realTime;
        DriveClock::time_point at{};
    };

    bool onControlThread() const { return std::this_thread::get_id() == _controlId.load(); }
    // Main thread: hands a command over; a drop past the bound is logged once.
    void command(const Command& c);
    void setpoint(SetpointCommand::Kind kind, int motor, const float* values, int n,
                  const zel::rpc::ClientInfo& info);
    // The direct set-point of motor 0, 1 or 2.
    void setDirectSetpoint(int motor, float value, const zel::rpc::ClientInfo& info);
    void resetPosition(int motor, int value);
    void sendMask(Command::Kind kind, unsigned char mask);
    void boardRequest(Command::Kind kind, int index);
    // Main thread: the events the control thread handed over.
    void deliverEvents();
    void deliver(const Event& e);

    // Joins the control thread (the link is the main thread's again) and delivers what it left.
    void endControlThread();

    // Control thread.
    void runControl();
    static void touchStack();
    void post(Event e);
    // On the control thread: posts a text event and returns true; elsewhere false.
    bool handedOver(Event::Kind kind, const char* text);
    void wakeMainThread();
    void queuePiController(int motor, bool enabled);
    void takeCommands(DriveClock::time_point now);
    void applyCommand(const Command& c, Chassis chassis, DriveClock::time_point now);
    void startupTick();
    void controlTick(DriveClock::time_point now);
    // Queues the set-points of a drive step and keeps its state.
    void apply(const DriveStep& step);
    // apply(), and the "Motor timeout" record when the step stopped a command that ran out.
    void applyTick(const DriveStep& step);
    // Reads every frame that the board has sent since the last tick: its own reports, the answer
    // to a probe, an answer that came late. Any of them shows the board is answering.
    void readWaitingFrames();
    // Queues 0 for all four motors, leaves the velocity mode and forgets the ramp.
    void stopAllMotors();
    void writeVersionRecord();

    // Shared by both threads through the hand-offs only.
    Handoff<Command> _commands;
    Handoff<Command> _setpointCommands;
    Handoff<ControlSettings> _newSettings;
    Handoff<Event> _events;
    // Delivered events go back to the control thread, which frees what it allocated for them:
    // memory freed by another thread takes the allocator's lock of the control thread's arena,
    // which the control thread would then wait on.
    Handoff<Event> _spent;
    int _wakeFd = -1; // event descriptor: events wait for the main thread
    QSocketNotifier* _wakeNotifier = nullptr;
    std::thread _control;
    std::atomic<std::thread::id> _controlId{};
    std::atomic<bool> _ending{false};
    int _realtimePriority = 0;
    bool _commandsDropLogged = false;
    bool _eventsDropLogged = false;
    bool _eventsWaiting = false;    // control thread: posted events still in its own list
    std::vector<Event> _delivering; // main thread

    // The control thread's own (before it starts: the main thread's).
    std::vector<Command> _taken;
    std::vector<ControlSettings> _takenSettings;
    std::vector<Event> _spentTaken;
    ControlSettings _tickSettings;
    bool _ticking = false;
    int _startupWait = 0;
    int _startupCount = 0;
    DriveClock::time_point _replyTime{};    // main thread: when the reply being handed out came
    DriveClock::time_point _lastReadings{}; // main thread: of the last motor readings
    // The readings of every tick are handed on in these, so that their storage is kept from one
    // tick to the next.
    QVector<float> _speedValues, _currentValues, _distanceValues, _analogValues;
    QVector<int> _positionValues;
    QVector<bool> _digitalValues;
    QElapsedTimer _unanswered; // since the oldest tick request without an answer; invalid: none
    int _parseErrors = 0;
    // Output masks: the main thread's, and the control thread's copy for the start-up exchange.
    unsigned char _digitalOutputs = 0;
    unsigned char _relays = 0;
    unsigned char _boardOutputs = 0;
    unsigned char _boardRelays = 0;
    DriveState _drive;         // control thread: drive mode, ramped velocity and target
    ControlSettings _settings; // main thread
    bool _pollGyroAngle = false;
    bool _logGyroSamples = false;
    float _gyroScale = 1.0f;
    QString _hardwareVersion;
    QString _softwareVersion;
};
