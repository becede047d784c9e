#pragma once

#include "ControlLoop.h"
#include "ControlSettings.h"
#include "DriveControl.h"

#include "zel/rpc/ClientInfo.h"
#include "zel/valdrimo3/mculink/McuLink.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVector>

#include <thread>
#include <vector>

class QJsonObject;
class QSocketNotifier;

// The JSON text of a published document: {"TYPE": type, "payload": payload}.
QByteArray typedDocument(const QString& type, const QJsonObject& payload);

// The drive controller's Qt side and drivecore's one link to the board: turns bus commands into
// records for its ControlLoop, which drives the link (the start-up exchange and the control tick
// are the loop's), and the loop's events into Qt signals and log records. It is itself the
// board's controller in the link library's terms, a McuLink (a private base, so that no caller
// reaches its link operations), which the loop opens with its hooks (BoardHooks.h): the control
// thread reads the reply tags undecoded, and this side has the link decode them and hand them to
// the library's dispatch (Com::deliver()) a frame at a time, whose callbacks below emit the
// signals. The link's texts for the replies come with them as the link writes them for a frame:
// at link verbosity 2 and above the texts of all the frame's replies before the first callback,
// and for a reply without a callback "No action for tag %1 implemented".
//
// Threads. The object lives on the main thread: its slots (the bus commands), its signals and the
// reply callbacks all run there, as every receiver of its signals does. The control loop
// (ControlLoop.h; its thread is started by the first start(), real-time at the configured
// priority) drives the link from then on: the start-up exchange, the tick, the command age check
// and every transmit() and parse(). This side feeds it plain records through the loop's
// hand-offs, which the control thread never waits on: a slot turns its command into a record (a
// set-point with its send time, an output mask, a board request). Woken by the loop's event
// descriptor, it has the reply tags the control thread read decoded, hands them to the reply
// callbacks below (which emit the signals) and writes its log records. The link's own texts and
// version callbacks on the control thread (a failed write closes the link) become events too. So
// the control thread decodes nothing, formats no log record and never blocks on the bus, the
// logger or the main thread. The link calls below, before the tick starts (opening the board, its
// first zeros, one-shot requests), are jobs of the control thread that the main thread waits for
// (ControlLoop::call()); stopWheels() makes the zeros the tick's last act and joins it. What the
// link reported is delivered before each returns.
class McuLink : public QObject, private zel::valdrimo3::mculink::McuLink {
    Q_OBJECT
public:
    McuLink();
    ~McuLink() override;

    // Switches main sets from the bus parameters before the bus connection is started.
    void setPollGyroAngle(bool on) { _loop.setPollGyroAngle(on); }
    void setLogGyroSamples(bool on) { _loop.setLogGyroSamples(on); }
    void setGyroScale(float scale) { _loop.setGyroScale(scale); }
    // The control thread's SCHED_FIFO priority (0: an ordinary thread); before start().
    void setRealtimePriority(int priority) { _loop.setRealtimePriority(priority); }
    // The chassis the control loop drives; before start().
    void setDriveLayout(const DriveLayout& layout) { _loop.setDriveLayout(layout); }

    // The link, before the tick runs: each call a job of the control thread (ControlLoop::call()),
    // which makes every write to and read from the board.
    void setVerbosity(int verbosity) {
        _loop.call([this, verbosity] { _loop.link().setVerbosity(verbosity); });
    }
    bool open(const char* device);
    bool open();
    bool isOpen();
    // The board's port descriptor while open, else -1.
    int fd();
    void setFpgaPower(bool on);
    void resetLpc(bool enterBootloader);
    void transmit();

    // Publishes the controller information document with both version texts.
    void sendControllerVersion();

    // Sends 0 to every motor at once from the control thread, and ends the tick if it runs
    // (the zeros are its last act): at the start, as soon as the board is open, and at the end
    // of the program. Best effort: a link that is closed sends nothing. On the main thread.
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
    // The wheels' set-point slots (omnidrive, motor 0 to 2, the three motors) are called on the
    // set-point reader's thread (SetpointReader.h): they only hand a record over and emit.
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
    // drivecore's own zero for one motor (the over-current cut-off), stamped now.
    void cutOffMotor(int motor);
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
    // The link's texts (on the main thread: the dispatch's, a reply without a callback) and
    // versions; on the control thread they become events.
    void logCb(const char* text) override;
    void hardwareVersionCb(const char* version) override;
    void softwareVersionCb(const char* version) override;
    // Board replies, decoded on the main thread from the loop's events.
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
    using Command = ControlLoop::Command;
    using Event = ControlLoop::Event;

    // Main thread: hands a command over; a drop past the bound is logged once.
    void command(const Command& c);
    // A client's set-point command.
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
    // A text or version of the link on the control thread: handed over as an event.
    bool onControlThread(Event::Kind kind, const char* text);
    void hardwareVersion(const char* version);
    void softwareVersion(const char* version);
    // Ends the control thread (joined) and delivers what it left.
    void endControlThread();
    void writeVersionRecord();

    const std::thread::id _mainThread = std::this_thread::get_id();
    ControlLoop _loop;
    QSocketNotifier* _wakeNotifier = nullptr;
    bool _commandsDropLogged = false;
    // start_motor_debug of no motor: how many, and when the last came (main thread).
    qint64 _debugRefused = 0;
    DriveClock::time_point _debugRefusedAt{};
    bool _eventsDropLogged = false;
    std::vector<Event> _delivering; // main thread
    // Main thread: the replies of the frame being handed out, and when they came.
    std::vector<zel::valdrimo3::serialio::Com::Reply> _frame;
    DriveClock::time_point _replyTime{};
    DriveClock::time_point _lastReadings{}; // main thread: of the last motor readings
    // The readings of every tick are handed on in these, so that their storage is kept from one
    // tick to the next.
    QVector<float> _speedValues, _currentValues, _distanceValues, _analogValues;
    QVector<int> _positionValues;
    QVector<bool> _digitalValues;
    // Output masks as commanded (the control loop keeps its copy for the start-up exchange).
    unsigned char _digitalOutputs = 0;
    unsigned char _relays = 0;
    ControlSettings _settings; // main thread (the set-point slots ask the loop: maxRpm())
    QString _hardwareVersion;
    QString _softwareVersion;
};
