#include "McuLink.h"

#include "DriveSystem.h"
#include "TickTimer.h"

#include "zel/valdrimo/daemons/Config.h"

#include <QCoreApplication>
#include <QTimer>
#include <cmath>

using zel::valdrimo::daemons::Config;

namespace {
constexpr int kStartupTries = 20;
constexpr int kMaxParseErrors = 10;
// An answer that has not come this long after a tick's request counts as missing.
constexpr qint64 kAnswerTimeoutMs = 200;
// The tick waits this long for its answer and no longer, so a board that answers late never holds
// up the bus commands or the watchdog; a later answer is read by a later tick.
constexpr unsigned int kTickReadTimeoutMs = 10;
constexpr int kMaxWaitingFrames = 32;

bool finite(float a, float b = 0.0f, float c = 0.0f) {
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c);
}

bool isMecanum() {
    return DriveSystem::singleton() && DriveSystem::singleton()->layout().type == 1;
}
} // namespace

McuLink::McuLink()
    : QObject(nullptr), _timer(new TickTimer(this)), _startTimer(new QTimer(this)),
      _motorTimer(new QTimer(this)) {
    _startTimer->setInterval(1000);
    _timer->setInterval(20);
    _motorTimer->setInterval(int(kSetpointLifetime.count()));
    _motorTimer->setSingleShot(true);
    _motorTimer->setTimerType(Qt::PreciseTimer);
    connect(_startTimer, &QTimer::timeout, this, &McuLink::on_startTimer_timeout);
    connect(_timer, &TickTimer::timeout, this, &McuLink::on_timer_timeout);
    connect(_motorTimer, &QTimer::timeout, this, &McuLink::on_motorTimer_timeout);
}

McuLink::~McuLink() = default;

void McuLink::start() {
    _startupCount = 0;
    Config* config = Config::singleton();
    readControlSettings(
        [config](const QString& key, const QString& def) {
            return config ? config->value(key, def) : def;
        },
        &_settings);

    const bool mecanum =
        config && config->value(QStringLiteral("General/drivesystem"), QStringLiteral("omni")) ==
                      QLatin1String("mecanum");
    for (int i = 0; i < 4; ++i) {
        if (i == 3 && mecanum)
            emit log(QStringLiteral("Using accel limits from Motor 0"), 0);
        emit log(QStringLiteral("Motor %1 minaccel %2 maxaccel %3")
                     .arg(i)
                     .arg(double(_settings.minAccel[i]))
                     .arg(double(_settings.maxAccel[i])),
                 0);
    }
    emit log(QStringLiteral("velocityaccel %1 m/s^2").arg(50.0 * _settings.velocityAccel), 0);
    emit log(QStringLiteral("velocitydeaccel %1 m/s^2").arg(50.0 * _settings.velocityDeaccel), 0);
    emit log(QStringLiteral("rotaccel %1 deg/s^2").arg(_settings.rotAccel * 57.296 * 50.0), 0);
    emit log(QStringLiteral("rotdeaccel %1 deg/s^2").arg(_settings.rotDeaccel * 57.296 * 50.0), 0);
    emit log(QStringLiteral("omnidrive/vxmax %1m/s").arg(double(_settings.vxMax)), 0);
    emit log(QStringLiteral("omnidrive/vymax %1m/s").arg(double(_settings.vyMax)), 0);
    emit log(QStringLiteral("omnidrive/omegamax %1deg/s").arg(_settings.omegaMax * 57.296), 0);
    for (int i = 0; i < 4; ++i)
        emit log(QStringLiteral("Motor%1/maxrpm %2").arg(i).arg(double(_settings.maxRpm[i])), 0);

    if (!_timer->isActive())
        _startTimer->start();
}

void McuLink::stop() {
    // The tick goes on while the bus is down: the watchdog still stops the motors.
}

void McuLink::on_startTimer_timeout() {
    ++_startupCount;
    emit log(QStringLiteral("Communication startup %1").arg(_startupCount), 0);
    if (_startupCount > kStartupTries) {
        emit log(QStringLiteral("Error starting communication"), 0);
        QCoreApplication::exit(1);
    }

    getHardwareVersion();
    getSoftwareVersion();
    for (int charger = 0; charger < 3; ++charger)
        chargerGetVersion(charger);
    for (int i = 0; i < 4; ++i) {
        setMotorAccelLimits(i, _settings.minAccel[i], _settings.maxAccel[i]);
        getMotorAccelLimits(i);
    }
    setAllDigitalOutputs(_digitalOutputs);
    setAllRelays(_relays);
    // The link's request; this class's own setGyroScale only stores the value.
    zel::valdrimo3::mculink::McuLink::setGyroScale(_gyroScale);
    getGyroParam();
    transmit();

    bool answered = false;
    for (int i = 0; i < 10 && !answered; ++i)
        answered = parse() > 1;
    if (!answered)
        return;

    emit log(QStringLiteral("Communication startup success"), 0);
    _startTimer->stop();
    _timer->start();
    _readingsTime.start();
    setReadTimeout(kTickReadTimeoutMs);
}

void McuLink::on_timer_timeout() {
    readWaitingFrames();
    updateOmnidrive();

    getAllMotorReadings();
    getDistanceSensorReadings();
    getAllAnalogInputs();
    getAllDigitalInputs();
    getBumper();
    if (_pollGyroAngle)
        getGyroZAngle();
    if (_logGyroSamples)
        getGyroData();
    transmit();
    if (!_unanswered.isValid())
        _unanswered.start();

    QElapsedTimer waited;
    waited.start();
    const int n = parse();
    if (n > 0) {
        _parseErrors = 0;
        _unanswered.invalidate();
        return;
    }
    // parse() returning before its read time-out had passed found bytes that were no frame (or a
    // closed link): unreadable at once. Nothing at all is only unreadable once the oldest
    // unanswered request is older than the answer time-out.
    const bool damaged = waited.elapsed() < qint64(kTickReadTimeoutMs);
    if (!damaged && _unanswered.elapsed() < kAnswerTimeoutMs)
        return;
    _unanswered.invalidate();
    ++_parseErrors;
    emit log(QStringLiteral("Parser Error %1").arg(_parseErrors), 0);
    getHardwareVersion();
    transmit();
    if (_parseErrors > kMaxParseErrors) {
        emit log(QStringLiteral("Error receiving answer"), 0);
        QCoreApplication::exit(1);
    }
}

void McuLink::readWaitingFrames() {
    // Without waiting: a frame the board began since the last tick has had a whole period to
    // arrive, and a read that finds nothing costs no sleep and no wake-up.
    setReadTimeout(0);
    for (int i = 0; i < kMaxWaitingFrames && isOpen() && parse() > 0; ++i) {
        _parseErrors = 0;
        _unanswered.invalidate();
    }
    setReadTimeout(kTickReadTimeoutMs);
}

void McuLink::updateOmnidrive() {
    if (const DriveSystem* drive = DriveSystem::singleton())
        apply(tickDrive(_drive, _settings, *drive, DriveClock::now()));
}

void McuLink::apply(const DriveStep& step) {
    _drive = step.state;
    const WheelSetpoints& out = step.setpoints;
    for (int i = 0; i < out.count; ++i) {
        if (i == 3 && out.pidMotor3)
            setPiControllerEnabled(3, true);
        setMotorSpeed(i, out.rpm[i]);
    }
}

void McuLink::stopAllMotors() {
    apply(stopDrive());
}

void McuLink::stopWheels() {
    // No tick may follow with the last target: what arrives from now on is never sent.
    _timer->stop();
    _startTimer->stop();
    _motorTimer->stop();
    stopAllMotors();
    transmit();
}

void McuLink::restartWatchdog() {
    _drive = noteSetpointCommand(_drive, DriveClock::now());
    _motorTimer->start();
}

void McuLink::on_motorTimer_timeout() {
    emit log(QStringLiteral("Motor timeout"), 0);
    stopAllMotors();
}

void McuLink::set_omnidrive(float vx, float vy, float omega, const zel::rpc::ClientInfo&) {
    if (!finite(vx, vy, omega)) {
        // A command that is not a number cannot be followed: stand still at once.
        emit log(QStringLiteral("omnidrive %1 %2 %3 is not a number: stopping")
                     .arg(double(vx))
                     .arg(double(vy))
                     .arg(double(omega)),
                 0);
        _motorTimer->stop();
        stopAllMotors();
        return;
    }
    _drive = commandVelocity(_drive, _settings, vx, vy, omega);
    restartWatchdog();
    if (vx != 0.0f || vy != 0.0f || omega != 0.0f)
        emit motorSetpointNotZero();
}

void McuLink::setDirectSetpoint(int motor, float value) {
    if (!std::isfinite(value)) {
        emit log(QStringLiteral("Ignoring set point %1 of motor %2").arg(double(value)).arg(motor),
                 0);
        return;
    }
    _drive.driveMode = kDriveDirect;
    const float v = inrange(value, _settings.maxRpm[motor]);
    if (motor == 0)
        emit log(QStringLiteral("Motor0 %1").arg(double(v)), 0);
    setMotorSpeed(motor, int(v));
    restartWatchdog();
    if (v != 0.0f)
        emit motorSetpointNotZero();
}

void McuLink::set_motor0_setpoint(float value, const zel::rpc::ClientInfo&) {
    setDirectSetpoint(0, value);
}

void McuLink::set_motor1_setpoint(float value, const zel::rpc::ClientInfo&) {
    setDirectSetpoint(1, value);
}

void McuLink::set_motor2_setpoint(float value, const zel::rpc::ClientInfo&) {
    setDirectSetpoint(2, value);
}

void McuLink::set_motor3_setpoint(float value) {
    if (!std::isfinite(value)) {
        emit log(QStringLiteral("Ignoring set point %1 of motor 3").arg(double(value)), 0);
        return;
    }
    if (isMecanum())
        _drive.driveMode = kDriveDirect;
    setMotorSpeed(3, int(inrange(value, _settings.maxRpm[3])));
    restartWatchdog();
}

void McuLink::motor0_reset_position(int value, const zel::rpc::ClientInfo&) {
    setMotorPosition(0, value);
}

void McuLink::motor1_reset_position(int value, const zel::rpc::ClientInfo&) {
    setMotorPosition(1, value);
}

void McuLink::motor2_reset_position(int value, const zel::rpc::ClientInfo&) {
    setMotorPosition(2, value);
}

void McuLink::motor3_reset_position(int value, const zel::rpc::ClientInfo&) {
    setMotorPosition(3, value);
}

void McuLink::set_motor_setpoints(float m0, float m1, float m2, const zel::rpc::ClientInfo&) {
    if (!finite(m0, m1, m2)) {
        emit log(QStringLiteral("Ignoring motor set points %1 %2 %3")
                     .arg(double(m0))
                     .arg(double(m1))
                     .arg(double(m2)),
                 0);
        return;
    }
    _drive.driveMode = kDriveDirect;
    const float values[3] = {m0, m1, m2};
    for (int i = 0; i < 3; ++i)
        setMotorSpeed(i, int(inrange(values[i], _settings.maxRpm[i])));
    restartWatchdog();
}

void McuLink::set_pid_parameters(unsigned int motor, float kp, float ki, float kd) {
    // The request carries the motor in one byte: a number outside the motors would reach another.
    if (motor > 3 || !finite(kp, ki, kd)) {
        emit log(QStringLiteral("Ignoring PID parameters %1 %2 %3 of motor %4")
                     .arg(double(kp))
                     .arg(double(ki))
                     .arg(double(kd))
                     .arg(motor),
                 0);
        return;
    }
    setMotorPidParameters(int(motor), kp, ki, kd);
}

void McuLink::setPiControllerEnabled(int motor, bool enabled) {
    const float gain = enabled ? 255.0f : 0.0f;
    setMotorPidParameters(motor, gain, gain, 0.0f);
}

void McuLink::setQX42Address(const QHostAddress&, const QHostAddress&) {}

void McuLink::set_emergency_bumper(bool on) {
    emit log(QStringLiteral("set_emergency_bumper %1").arg(on ? "on" : "off"), 0);
    setEmergencyBumper(on);
}

namespace {
void setBit(unsigned char* mask, unsigned int index, bool state) {
    if (index >= 8)
        return;
    if (state)
        *mask = static_cast<unsigned char>(*mask | (1u << index));
    else
        *mask = static_cast<unsigned char>(*mask & ~(1u << index));
}

unsigned char maskOf(const QVector<bool>& states) {
    unsigned char mask = 0;
    for (int i = 0; i < states.size() && i < 8; ++i)
        setBit(&mask, unsigned(i), states.at(i));
    return mask;
}
} // namespace

void McuLink::set_digital_output(unsigned int index, bool state) {
    setBit(&_digitalOutputs, index, state);
    setAllDigitalOutputs(_digitalOutputs);
}

void McuLink::set_digital_output_array(const QVector<bool>& states) {
    _digitalOutputs = maskOf(states);
    setAllDigitalOutputs(_digitalOutputs);
}

void McuLink::set_relay(unsigned int index, bool state) {
    setBit(&_relays, index, state);
    setAllRelays(_relays);
}

void McuLink::set_relay_array(const QVector<bool>& states) {
    _relays = maskOf(states);
    setAllRelays(_relays);
}

void McuLink::charger0_clear_error() {
    chargerClearError(0);
}

void McuLink::charger1_clear_error() {
    chargerClearError(1);
}

void McuLink::charger2_clear_error() {
    chargerClearError(2);
}

void McuLink::start_hotswap() {
    setKalmenoChargerHotswapStart();
}

void McuLink::start_motor_debug(int motor) {
    setMotorDebug(motor);
}
