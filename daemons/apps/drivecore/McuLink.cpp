/*
 * Bridges the main thread and a control loop running on a thread of its own. RPC handlers check
 * their arguments and turn them into Command values for _loop.command(); when that refuses, a log
 * line is written, once. Work on the link itself goes through _loop.call(). Events the control
 * thread posts come back through takeEvents() in deliverEvents(), which runs when the loop's wake
 * descriptor is readable and after each direct call such as open(), transmit() or stopWheels().
 * The link's callbacks post events when they run off the main thread and act directly on it.
 */
#include "McuLink.h"

#include "RealTime.h"

#include "zel/valdrimo/daemons/Config.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cmath>
#include <unistd.h>

using zel::valdrimo::daemons::Config;

namespace {
bool finite(float a, float b = 0.0f, float c = 0.0f) {
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c);
}
} // namespace

// _loop is handed this object as the base link it drives. Both vectors reserve the loop's event
// bound so delivery does not grow them up to that size. Without a wake descriptor there is no
// notifier, and events arrive only through the deliverEvents() calls after direct calls.
McuLink::McuLink()
    : QObject(nullptr), _loop(static_cast<zel::valdrimo3::mculink::McuLink&>(*this)) {
    _delivering.reserve(ControlLoop::kMaxEvents);
    _frame.reserve(ControlLoop::kMaxEvents);
    if (_loop.wakeFd() >= 0) {
        _wakeNotifier = new QSocketNotifier(_loop.wakeFd(), QSocketNotifier::Read, this);
        connect(_wakeNotifier, &QSocketNotifier::activated, this, &McuLink::deliverEvents);
    }
}

// The control thread ends and its last events are delivered while the notifier and the object are
// still whole.
McuLink::~McuLink() {
    endControlThread();
    delete _wakeNotifier;
}

// With no Config, every setting takes its default through the lambda, and the chassis counts as
// omni.
void McuLink::start() {
    Config* config = Config::singleton();
    readControlSettings(
        [config](const QString& key, const QString& def) {
            return config ? config->value(key, def) : def;
        },
        &_settings);

    // Mecanum only when the setting reads exactly "mecanum"; any other text, or no Config, is
    // omni.
    const bool mecanum =
        config && config->value(QStringLiteral("General/drivesystem"), QStringLiteral("omni")) ==
                      QLatin1String("mecanum");
    for (int i = 0; i < kMotorCount; ++i) {
        // For mecanum the last motor's line is preceded by a note; the numbers logged are still
        // that motor's own settings.
        if (i == kMotorCount - 1 && mecanum)
            emit log(QStringLiteral("Using accel limits from Motor 0"), 0);
        emit log(QStringLiteral("Motor %1 minaccel %2 maxaccel %3")
                     .arg(i)
                     .arg(double(_settings.minAccel[i]))
                     .arg(double(_settings.maxAccel[i])),
                 0);
    }
    // The settings are per tick, so multiplying by kTicksPerSecond logs them per second.
    emit log(QStringLiteral("velocityaccel %1 m/s^2")
                 .arg(double(kTicksPerSecond) * double(_settings.velocityAccel)),
             0);
    emit log(QStringLiteral("velocitydeaccel %1 m/s^2")
                 .arg(double(kTicksPerSecond) * double(_settings.velocityDeaccel)),
             0);
    // 57.296 turns radians into degrees, here and for omegaMax below.
    emit log(QStringLiteral("rotaccel %1 deg/s^2")
                 .arg(double(_settings.rotAccel) * 57.296 * double(kTicksPerSecond)),
             0);
    emit log(QStringLiteral("rotdeaccel %1 deg/s^2")
                 .arg(double(_settings.rotDeaccel) * 57.296 * double(kTicksPerSecond)),
             0);
    emit log(QStringLiteral("omnidrive/vxmax %1m/s").arg(double(_settings.vxMax)), 0);
    emit log(QStringLiteral("omnidrive/vymax %1m/s").arg(double(_settings.vyMax)), 0);
    emit log(QStringLiteral("omnidrive/omegamax %1deg/s").arg(_settings.omegaMax * 57.296), 0);
    for (int i = 0; i < kMotorCount; ++i)
        emit log(QStringLiteral("Motor%1/maxrpm %2").arg(i).arg(double(_settings.maxRpm[i])), 0);

    // The control thread takes them at its next tick; during the start-up exchange they also
    // give it its 20 tries again.
    if (_loop.running())
        _loop.updateSettings(_settings);
    else
        _loop.start(_settings, _digitalOutputs, _relays);
}

void McuLink::stop() {
    // The tick goes on while the bus is down: the age check still stops the motors.
}

// The events the thread posted before it ended are delivered here.
void McuLink::endControlThread() {
    _loop.end();
    deliverEvents();
}

void McuLink::stopWheels() {
    // No tick may follow with the last target: what arrives from now on is never sent.
    _loop.stopWheels();
    deliverEvents();
}

// Events raised while opening, such as start-up results, are delivered at once even when there is
// no notifier.
bool McuLink::open(const char* device) {
    const bool opened = _loop.open(device);
    deliverEvents();
    return opened;
}

bool McuLink::open() {
    const bool opened = _loop.open();
    deliverEvents();
    return opened;
}

// The link is reached only inside _loop.call(); open stays false when the lambda does not run.
bool McuLink::isOpen() {
    bool open = false;
    _loop.call([&] { open = _loop.link().isOpen(); });
    return open;
}

int McuLink::fd() {
    int fd = -1;
    _loop.call([&] { fd = _loop.link().fd(); });
    return fd;
}

void McuLink::setFpgaPower(bool on) {
    _loop.call([this, on] { _loop.link().setFpgaPower(on); });
}

void McuLink::resetLpc(bool enterBootloader) {
    _loop.call([this, enterBootloader] { _loop.link().resetLpc(enterBootloader); });
}

void McuLink::transmit() {
    _loop.call([this] { _loop.link().transmit(); });
    deliverEvents();
}

// The wake count is read before the events are taken, so a wake posted after the read fires the
// notifier again rather than being lost.
void McuLink::deliverEvents() {
    uint64_t count = 0;
    if (_loop.wakeFd() >= 0) [[maybe_unused]]
        const ssize_t n = ::read(_loop.wakeFd(), &count, sizeof count);
    _loop.takeEvents(&_delivering);
    // i advances inside the body: by one for any other kind, and by a whole run of replies below.
    for (std::size_t i = 0; i < _delivering.size();) {
        if (_delivering[i].kind != Event::Kind::Reply) {
            deliver(_delivering[i++]);
            continue;
        }
        // A frame's replies, handed over together (ControlLoop::post()), go to the dispatch
        // together: all their texts before the first callback.
        const Event& first = _delivering[i];
        _frame.clear();
        // A run is the consecutive replies with the same frame number: replies numbered 7, 7, 8 go
        // out as two dispatches, of two items and then one.
        for (; i < _delivering.size() && _delivering[i].kind == Event::Kind::Reply &&
               _delivering[i].number == first.number;
             ++i)
            _frame.push_back({_delivering[i].id, _delivering[i].bytes, _delivering[i].size});
        // Set before the dispatch so the callbacks it triggers see when the frame was read.
        _replyTime = first.at;
        zel::valdrimo3::serialio::Com::deliver(_frame.data(), int(_frame.size()));
    }
    _delivering.clear();
    // Logged once for this object's life, however many more are dropped.
    if (_loop.eventsDropped() > 0 && !_eventsDropLogged) {
        _eventsDropLogged = true;
        emit log(QStringLiteral("Board replies dropped: more than %1 waited for the main thread")
                     .arg(ControlLoop::kMaxEvents),
                 0);
    }
}

// StartupFailed and NoAnswer end the application's event loop with code 1 after their log line.
void McuLink::deliver(const Event& e) {
    switch (e.kind) {
    case Event::Kind::Reply: // deliverEvents() delivers them by frame
        return;
    case Event::Kind::HardwareVersion:
        hardwareVersion(e.text());
        return;
    case Event::Kind::SoftwareVersion:
        softwareVersion(e.text());
        return;
    case Event::Kind::LinkText:
        emit log(QString::fromLatin1(e.text()), 0);
        return;
    case Event::Kind::LinkError:
        emit log(e.linkError.logText(), 0);
        return;
    case Event::Kind::RealTime:
        emit log(describeRealTime(e.realTime), 0);
        return;
    case Event::Kind::Budget:
        emit log(RealTimeBudget::describe(RealTimeBudget::Verdict(e.number), e.value), 0);
        return;
    case Event::Kind::StartupTry:
        emit log(QStringLiteral("Communication startup %1").arg(e.number), 0);
        return;
    case Event::Kind::StartupFailed:
        emit log(QStringLiteral("Error starting communication"), 0);
        QCoreApplication::exit(1);
        return;
    case Event::Kind::StartupSuccess:
        emit log(QStringLiteral("Communication startup success"), 0);
        // The start-up time counts as the last readings, from which later ages are measured.
        _lastReadings = e.at;
        return;
    case Event::Kind::ParserError:
        emit log(QStringLiteral("Parser Error %1").arg(e.number), 0);
        return;
    case Event::Kind::NoAnswer:
        emit log(QStringLiteral("Error receiving answer"), 0);
        QCoreApplication::exit(1);
        return;
    case Event::Kind::TickFailed:
        emit log(QStringLiteral("Control tick failed (%1): stopping the motors")
                     .arg(QString::fromUtf8(e.text())),
                 0);
        return;
    case Event::Kind::MotorTimeout:
        emit log(QStringLiteral("Motor timeout"), 0);
        return;
    case Event::Kind::RequestsDropped:
        emit log(QStringLiteral("Board requests dropped: %1 while %2 kinds waited for room in the "
                                "frames to the board")
                     .arg(e.number)
                     .arg(e.value),
                 0);
        return;
    }
}

// On the main thread nothing is posted and false lets the caller act directly. Elsewhere the text
// is copied into an event (cut or moved to the heap by setText()) and handed to the loop.
bool McuLink::onControlThread(Event::Kind kind, const char* text) {
    if (std::this_thread::get_id() == _mainThread)
        return false;
    Event e;
    e.kind = kind;
    e.setText(text);
    _loop.post(e);
    return true;
}

void McuLink::logCb(const char* text) {
    if (!onControlThread(Event::Kind::LinkText, text))
        emit log(QString::fromLatin1(text), 0);
}

void McuLink::hardwareVersionCb(const char* version) {
    if (!onControlThread(Event::Kind::HardwareVersion, version))
        hardwareVersion(version);
}

void McuLink::softwareVersionCb(const char* version) {
    if (!onControlThread(Event::Kind::SoftwareVersion, version))
        softwareVersion(version);
}

// A false from _loop.command() means the command was dropped; only the first drop is logged.
void McuLink::command(const Command& c) {
    if (_loop.command(c) || _commandsDropLogged)
        return;
    _commandsDropLogged = true;
    emit log(QStringLiteral("Commands dropped: more than %1 came between two control ticks")
                 .arg(ControlLoop::kMaxCommands),
             0);
}

// At most n values are copied, and never more than the command holds; the rest keep their initial
// values.
void McuLink::setpoint(SetpointCommand::Kind kind, int motor, const float* values, int n,
                       const zel::rpc::ClientInfo& info) {
    Command c;
    c.setpoint.kind = kind;
    c.setpoint.motor = motor;
    for (int i = 0; i < n && i < int(std::size(c.setpoint.values)); ++i)
        c.setpoint.values[i] = values[i];
    // The epoch: the bus did not say when it was sent; it was at the latest now.
    c.setpoint.sent = info.sent == DriveClock::time_point{} ? DriveClock::now() : info.sent;
    command(c);
}

// A Motor set point with no values given, marked as the daemon's own rather than a client's.
void McuLink::cutOffMotor(int motor) {
    Command c;
    c.setpoint.kind = SetpointCommand::Kind::Motor;
    c.setpoint.motor = motor;
    c.setpoint.sent = DriveClock::now();
    c.setpoint.source = CommandSource::Own;
    command(c);
}

// Any non-finite component turns the whole command into Stop. motorSetpointNotZero is emitted only
// when a component is non-zero.
void McuLink::set_omnidrive(float vx, float vy, float omega, const zel::rpc::ClientInfo& info) {
    if (!finite(vx, vy, omega)) {
        // A command that is not a number cannot be followed: stand still at once.
        emit log(QStringLiteral("omnidrive %1 %2 %3 is not a number: stopping")
                     .arg(double(vx))
                     .arg(double(vy))
                     .arg(double(omega)),
                 0);
        setpoint(SetpointCommand::Kind::Stop, 0, nullptr, 0, info);
        return;
    }
    const float values[3] = {vx, vy, omega};
    setpoint(SetpointCommand::Kind::Velocity, 0, values, 3, info);
    if (vx != 0.0f || vy != 0.0f || omega != 0.0f)
        emit motorSetpointNotZero();
}

// The clamped v feeds only the log line and the signal; the command carries value as given. With a
// limit of 3000, a request of 5000 logs 3000.
void McuLink::setDirectSetpoint(int motor, float value, const zel::rpc::ClientInfo& info) {
    if (!std::isfinite(value)) {
        emit log(QStringLiteral("Ignoring set point %1 of motor %2").arg(double(value)).arg(motor),
                 0);
        return;
    }
    // On the reader's thread: the limit in force, not _settings, which start() rewrites on main.
    const float v = inrange(value, _loop.maxRpm(motor));
    if (motor == 0)
        emit log(QStringLiteral("Motor0 %1").arg(double(v)), 0);
    setpoint(SetpointCommand::Kind::Motor, motor, &value, 1, info);
    // Only the wheel motors, those below kOmniWheelCount, raise the signal.
    if (motor < kOmniWheelCount && v != 0.0f)
        emit motorSetpointNotZero();
}

void McuLink::set_motor0_setpoint(float value, const zel::rpc::ClientInfo& info) {
    setDirectSetpoint(0, value, info);
}

void McuLink::set_motor1_setpoint(float value, const zel::rpc::ClientInfo& info) {
    setDirectSetpoint(1, value, info);
}

void McuLink::set_motor2_setpoint(float value, const zel::rpc::ClientInfo& info) {
    setDirectSetpoint(2, value, info);
}

// Motor 3 gets the finite check only: no clamp, no log line and no signal.
void McuLink::set_motor3_setpoint(float value, const zel::rpc::ClientInfo& info) {
    if (!std::isfinite(value)) {
        emit log(QStringLiteral("Ignoring set point %1 of motor 3").arg(double(value)), 0);
        return;
    }
    setpoint(SetpointCommand::Kind::Motor, 3, &value, 1, info);
}

void McuLink::motor0_reset_position(int value, const zel::rpc::ClientInfo&) {
    resetPosition(0, value);
}

void McuLink::motor1_reset_position(int value, const zel::rpc::ClientInfo&) {
    resetPosition(1, value);
}

void McuLink::motor2_reset_position(int value, const zel::rpc::ClientInfo&) {
    resetPosition(2, value);
}

void McuLink::motor3_reset_position(int value, const zel::rpc::ClientInfo&) {
    resetPosition(3, value);
}

// The motor number goes into the command unchecked here.
void McuLink::resetPosition(int motor, int value) {
    Command c;
    c.kind = Command::Kind::ResetPosition;
    c.index = motor;
    c.number = value;
    command(c);
}

void McuLink::set_motor_setpoints(float m0, float m1, float m2, const zel::rpc::ClientInfo& info) {
    if (!finite(m0, m1, m2)) {
        emit log(QStringLiteral("Ignoring motor set points %1 %2 %3")
                     .arg(double(m0))
                     .arg(double(m1))
                     .arg(double(m2)),
                 0);
        return;
    }
    const float values[3] = {m0, m1, m2};
    setpoint(SetpointCommand::Kind::Motors, 0, values, 3, info);
}

void McuLink::set_pid_parameters(unsigned int motor, float kp, float ki, float kd) {
    // The request carries the motor in one byte: a number outside the motors would reach another.
    if (motor >= kMotorCount || !finite(kp, ki, kd)) {
        emit log(QStringLiteral("Ignoring PID parameters %1 %2 %3 of motor %4")
                     .arg(double(kp))
                     .arg(double(ki))
                     .arg(double(kd))
                     .arg(motor),
                 0);
        return;
    }
    Command c;
    c.kind = Command::Kind::PidParameters;
    c.index = int(motor);
    c.gains[0] = kp;
    c.gains[1] = ki;
    c.gains[2] = kd;
    command(c);
}

void McuLink::setPiControllerEnabled(int motor, bool enabled) {
    Command c;
    c.kind = Command::Kind::PiController;
    c.index = motor;
    c.on = enabled;
    command(c);
}

void McuLink::setQX42Address(const QHostAddress&, const QHostAddress&) {}

void McuLink::set_emergency_bumper(bool on) {
    emit log(QStringLiteral("set_emergency_bumper %1").arg(on ? "on" : "off"), 0);
    Command c;
    c.kind = Command::Kind::EmergencyBumper;
    c.on = on;
    command(c);
}

namespace {
// An index of 8 or more leaves the mask as it was.
void setBit(unsigned char* mask, unsigned int index, bool state) {
    if (index >= 8)
        return;
    if (state)
        *mask = static_cast<unsigned char>(*mask | (1u << index));
    else
        *mask = static_cast<unsigned char>(*mask & ~(1u << index));
}

// Only the first eight entries count, and missing ones stay 0: {true, false, true} gives 0b101, 5.
unsigned char maskOf(const QVector<bool>& states) {
    unsigned char mask = 0;
    for (int i = 0; i < states.size() && i < 8; ++i)
        setBit(&mask, unsigned(i), states.at(i));
    return mask;
}
} // namespace

// The whole mask is kept here and sent each time, so changing one bit resends all eight.
void McuLink::set_digital_output(unsigned int index, bool state) {
    setBit(&_digitalOutputs, index, state);
    sendMask(Command::Kind::DigitalOutputs, _digitalOutputs);
}

void McuLink::set_digital_output_array(const QVector<bool>& states) {
    _digitalOutputs = maskOf(states);
    sendMask(Command::Kind::DigitalOutputs, _digitalOutputs);
}

void McuLink::set_relay(unsigned int index, bool state) {
    setBit(&_relays, index, state);
    sendMask(Command::Kind::Relays, _relays);
}

void McuLink::set_relay_array(const QVector<bool>& states) {
    _relays = maskOf(states);
    sendMask(Command::Kind::Relays, _relays);
}

void McuLink::sendMask(Command::Kind kind, unsigned char mask) {
    Command c;
    c.kind = kind;
    c.mask = mask;
    command(c);
}

void McuLink::charger0_clear_error() {
    boardRequest(Command::Kind::ChargerClearError, 0);
}

void McuLink::charger1_clear_error() {
    boardRequest(Command::Kind::ChargerClearError, 1);
}

void McuLink::charger2_clear_error() {
    boardRequest(Command::Kind::ChargerClearError, 2);
}

void McuLink::start_hotswap() {
    boardRequest(Command::Kind::Hotswap, 0);
}

void McuLink::start_motor_debug(int motor) {
    // The request carries the motor in one byte: a number outside the motors would reach another
    // (256 motor 0), and each number would wait for room in the frames under a key of its own.
    if (motor < 0 || motor >= kMotorCount) {
        // Counts every refusal, logged or not.
        ++_debugRefused;
        // Once a flood: a client sending new numbers thousands of times a second gets one record,
        // and another when it starts again after a quiet second.
        const DriveClock::time_point now = DriveClock::now();
        const bool quiet = now - _debugRefusedAt >= std::chrono::seconds(1);
        // Updated on every refusal, so a steady flood never has a quiet second and logs only its
        // first record.
        _debugRefusedAt = now;
        if (quiet)
            emit log(QStringLiteral("Ignoring motor debug of motor %1: the board has motors 0 to "
                                    "%2 (%3 refused since the start)")
                         .arg(motor)
                         .arg(kLastMotor)
                         .arg(_debugRefused),
                     0);
        return;
    }
    boardRequest(Command::Kind::MotorDebug, motor);
}

// For Hotswap the index is 0, and for a charger it is the charger's number.
void McuLink::boardRequest(Command::Kind kind, int index) {
    Command c;
    c.kind = kind;
    c.index = index;
    command(c);
}
