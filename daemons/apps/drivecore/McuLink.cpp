#include "McuLink.h"

#include "DriveSystem.h"
#include "RealTime.h"

#include "zel/valdrimo/daemons/Config.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <ctime>
#include <memory>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

using zel::valdrimo::daemons::Config;

namespace {
constexpr int kStartupTries = 20;
constexpr int kMaxParseErrors = 10;
// An answer that has not come this long after a tick's request counts as missing.
constexpr qint64 kAnswerTimeoutMs = 200;
// The tick waits this long for its answer and no longer, so a board that answers late never holds
// up the next tick and its age check; a later answer is read by a later tick.
constexpr unsigned int kTickReadTimeoutMs = 10;
constexpr int kMaxWaitingFrames = 32;
constexpr long kTickPeriodNs = 20000000;
// One start-up exchange a second.
constexpr int kTicksPerStartupTry = 50;
// Commands between two ticks, and events between two turns of the main loop, beyond which more
// are dropped: a flood cannot grow either list without bound.
constexpr std::size_t kMaxCommands = 1024;
constexpr std::size_t kMaxEvents = 4096;
// Stack of the control thread made resident before its first tick.
constexpr std::size_t kTouchedStack = 128 * 1024;

bool finite(float a, float b = 0.0f, float c = 0.0f) {
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c);
}
} // namespace

McuLink::McuLink()
    : QObject(nullptr), _commands(kMaxCommands), _setpointCommands(kMaxCommands), _newSettings(4),
      _events(kMaxEvents), _spent(kMaxEvents) {
    _taken.reserve(kMaxCommands);
    _spentTaken.reserve(kMaxEvents);
    _takenSettings.reserve(4);
    _delivering.reserve(kMaxEvents);
    _wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_wakeFd >= 0) {
        _wakeNotifier = new QSocketNotifier(_wakeFd, QSocketNotifier::Read, this);
        connect(_wakeNotifier, &QSocketNotifier::activated, this, &McuLink::deliverEvents);
    }
}

McuLink::~McuLink() {
    endControlThread();
    delete _wakeNotifier;
    if (_wakeFd >= 0)
        ::close(_wakeFd);
}

void McuLink::start() {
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

    // The control thread takes them at its next tick; during the start-up exchange they also
    // give it its 20 tries again.
    if (_control.joinable()) {
        _newSettings.push(_settings);
        return;
    }
    _tickSettings = _settings;
    // The first exchange goes out with the first tick, not a second later.
    _startupWait = kTicksPerStartupTry - 1;
    _boardOutputs = _digitalOutputs;
    _boardRelays = _relays;
    _ending = false;
    _control = std::thread(&McuLink::runControl, this);
}

void McuLink::stop() {
    // The tick goes on while the bus is down: the age check still stops the motors.
}

void McuLink::endControlThread() {
    if (!_control.joinable())
        return;
    _ending = true;
    _control.join();
    _controlId = std::thread::id();
    // Whatever it posted and the main thread has not yet seen.
    _events.flush();
    deliverEvents();
}

void McuLink::runControl() {
    _controlId = std::this_thread::get_id();
    ::pthread_setname_np(::pthread_self(), kControlThreadName);
    // Signals are the main thread's to handle; none interrupts a tick.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    touchStack();
    const RealTimeOutcome realTime = raiseToRealTime(_realtimePriority);
    Event raised;
    raised.kind = Event::Kind::RealTime;
    raised.realTime = realTime;
    post(std::move(raised));
    std::unique_ptr<RealTimeBudget> budget;
    if (realTime.state == RealTimeOutcome::State::Raised)
        budget = std::make_unique<RealTimeBudget>(_realtimePriority);

    // The tick's schedule: start plus whole periods of the monotonic clock, however late a
    // wake-up came; ticks missed in a stall are not made up.
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    itimerspec period{};
    period.it_interval.tv_nsec = kTickPeriodNs;
    period.it_value = period.it_interval;
    if (fd >= 0)
        ::timerfd_settime(fd, 0, &period, nullptr);
    int sinceBudget = 0;
    while (!_ending.load()) {
        uint64_t expirations = 0;
        if (fd < 0 || ::read(fd, &expirations, sizeof expirations) < 0) {
            if (fd >= 0 && errno == EINTR)
                continue;
            const timespec wait{0, kTickPeriodNs};
            ::clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, nullptr);
        }
        if (_ending.load())
            break;
        const DriveClock::time_point now = DriveClock::now();
        takeCommands(now);
        if (_spent.tryTake(&_spentTaken))
            _spentTaken.clear();
        if (_ticking) {
            controlTick(now);
        } else if (++_startupWait >= kTicksPerStartupTry) {
            _startupWait = 0;
            startupTick();
        }
        if (budget && ++sinceBudget >= int(kTicksPerSecond)) {
            sinceBudget = 0;
            Event change;
            change.kind = Event::Kind::Budget;
            const RealTimeBudget::Verdict verdict = budget->check(&change.value);
            if (verdict != RealTimeBudget::Verdict::Keep) {
                change.number = qint64(verdict);
                post(std::move(change));
            }
        }
        if (_events.flush() && _eventsWaiting) {
            _eventsWaiting = false;
            wakeMainThread();
        }
    }
    if (fd >= 0)
        ::close(fd);
}

void McuLink::touchStack() {
    // The pages the tick will use are made resident (and locked) now rather than at a first
    // deep call in the middle of a tick.
    volatile char pages[kTouchedStack];
    for (std::size_t i = 0; i < sizeof pages; i += 4096)
        pages[i] = 0;
}

void McuLink::post(Event e) {
    // The main thread is woken once a tick, at its end.
    _events.post(std::move(e));
    _eventsWaiting = true;
}

bool McuLink::handedOver(Event::Kind kind, const char* text) {
    if (!onControlThread())
        return false;
    Event e;
    e.kind = kind;
    e.text = text;
    post(std::move(e));
    return true;
}

void McuLink::wakeMainThread() {
    const uint64_t one = 1;
    // A full counter already wakes it.
    [[maybe_unused]] const ssize_t n = ::write(_wakeFd, &one, sizeof one);
}

void McuLink::takeCommands(DriveClock::time_point now) {
    if (_newSettings.tryTake(&_takenSettings) && !_takenSettings.empty()) {
        _tickSettings = _takenSettings.back();
        _startupCount = 0;
    }
    const DriveSystem* drive = DriveSystem::singleton();
    const Chassis chassis = drive ? drive->layout().type : Chassis::Omni;
    for (Handoff<Command>* from : {&_commands, &_setpointCommands}) {
        if (!from->tryTake(&_taken))
            continue;
        for (const Command& c : _taken)
            applyCommand(c, chassis, now);
    }
}

void McuLink::applyCommand(const Command& c, Chassis chassis, DriveClock::time_point now) {
    switch (c.kind) {
    case Command::Kind::Setpoint: {
        const DriveStep step = commandDrive(_drive, _tickSettings, chassis, c.setpoint, now);
        if (_ticking) {
            apply(step);
        } else {
            // No set-point before the start-up exchange has sent its zeros: the command
            // counts, the board hears of it from the first tick on.
            _drive = step.state;
        }
        break;
    }
    case Command::Kind::ResetPosition:
        setMotorPosition(c.index, c.number);
        break;
    case Command::Kind::PidParameters:
        setMotorPidParameters(c.index, c.gains[0], c.gains[1], c.gains[2]);
        break;
    case Command::Kind::PiController:
        queuePiController(c.index, c.on);
        break;
    case Command::Kind::EmergencyBumper:
        setEmergencyBumper(c.on);
        break;
    case Command::Kind::DigitalOutputs:
        _boardOutputs = c.mask;
        setAllDigitalOutputs(c.mask);
        break;
    case Command::Kind::Relays:
        _boardRelays = c.mask;
        setAllRelays(c.mask);
        break;
    case Command::Kind::ChargerClearError:
        chargerClearError(c.index);
        break;
    case Command::Kind::Hotswap:
        setKalmenoChargerHotswapStart();
        break;
    case Command::Kind::MotorDebug:
        setMotorDebug(c.index);
        break;
    case Command::Kind::ClearRequests:
        clearTXBuffer();
        break;
    }
}

void McuLink::startupTick() {
    ++_startupCount;
    Event attempt;
    attempt.kind = Event::Kind::StartupTry;
    attempt.number = _startupCount;
    post(std::move(attempt));
    if (_startupCount > kStartupTries) {
        Event failed;
        failed.kind = Event::Kind::StartupFailed;
        post(std::move(failed));
    }

    // Whatever the board was last told (by a drivecore that died while driving, before it was
    // unplugged), it stands still before any command of this one.
    for (int i = 0; i < 4; ++i)
        setMotorSpeed(i, 0);
    getHardwareVersion();
    getSoftwareVersion();
    for (int charger = 0; charger < 3; ++charger)
        chargerGetVersion(charger);
    for (int i = 0; i < 4; ++i) {
        setMotorAccelLimits(i, _tickSettings.minAccel[i], _tickSettings.maxAccel[i]);
        getMotorAccelLimits(i);
    }
    setAllDigitalOutputs(_boardOutputs);
    setAllRelays(_boardRelays);
    // The link's request; this class's own setGyroScale only stores the value.
    zel::valdrimo3::mculink::McuLink::setGyroScale(_gyroScale);
    getGyroParam();
    transmit();

    bool answered = false;
    for (int i = 0; i < 10 && !answered; ++i)
        answered = parse() > 1;
    if (!answered)
        return;

    Event success;
    success.kind = Event::Kind::StartupSuccess;
    success.at = DriveClock::now();
    post(std::move(success));
    _ticking = true;
    setReadTimeout(kTickReadTimeoutMs);
}

void McuLink::controlTick(DriveClock::time_point now) {
    readWaitingFrames();
    if (const DriveSystem* drive = DriveSystem::singleton())
        applyTick(tickDrive(_drive, _tickSettings, *drive, now));

    getAllMotorReadings();
    getDistanceSensorReadings();
    getAllAnalogInputs();
    getAllDigitalInputs();
    getBumper();
    if (_pollGyroAngle)
        getGyroZAngle();
    if (_logGyroSamples)
        getGyroData();
    // The age check once more, at the moment the frame goes out: the tick took its time before
    // it read the board, and a stop of the process in between must not send what it decided
    // then. Zeros replace the queued set-points (one per motor and frame).
    applyTick(expireDrive(_drive, DriveClock::now()));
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
    Event error;
    error.kind = Event::Kind::ParserError;
    error.number = _parseErrors;
    post(std::move(error));
    getHardwareVersion();
    transmit();
    if (_parseErrors > kMaxParseErrors) {
        Event end;
        end.kind = Event::Kind::NoAnswer;
        post(std::move(end));
    }
}

void McuLink::applyTick(const DriveStep& step) {
    apply(step);
    if (step.timedOut) {
        Event timeout;
        timeout.kind = Event::Kind::MotorTimeout;
        post(std::move(timeout));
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

void McuLink::apply(const DriveStep& step) {
    _drive = step.state;
    const WheelSetpoints& out = step.setpoints;
    for (int i = out.first; i < out.first + out.count && i < 4; ++i) {
        if (i == 3 && out.pidMotor3)
            queuePiController(3, true);
        setMotorSpeed(i, out.rpm[i]);
    }
}

void McuLink::queuePiController(int motor, bool enabled) {
    const float gain = enabled ? 255.0f : 0.0f;
    setMotorPidParameters(motor, gain, gain, 0.0f);
}

void McuLink::stopAllMotors() {
    apply(stopDrive());
}

void McuLink::stopWheels() {
    // No tick may follow with the last target: what arrives from now on is never sent.
    endControlThread();
    stopAllMotors();
    transmit();
}

void McuLink::deliverEvents() {
    uint64_t count = 0;
    if (_wakeFd >= 0) [[maybe_unused]]
        const ssize_t n = ::read(_wakeFd, &count, sizeof count);
    _events.take(&_delivering);
    for (const Event& e : _delivering)
        deliver(e);
    if (_control.joinable())
        _spent.pushAll(&_delivering);
    _delivering.clear();
    if (_events.dropped() > 0 && !_eventsDropLogged) {
        _eventsDropLogged = true;
        emit log(QStringLiteral("Board replies dropped: more than %1 waited for the main thread")
                     .arg(kMaxEvents),
                 0);
    }
}

void McuLink::deliver(const Event& e) {
    switch (e.kind) {
    case Event::Kind::Reply:
        _replyTime = e.at;
        zel::valdrimo3::mculink::McuLink::parse_i(e.tag);
        return;
    case Event::Kind::HardwareVersion:
        hardwareVersionCb(e.text.constData());
        return;
    case Event::Kind::SoftwareVersion:
        softwareVersionCb(e.text.constData());
        return;
    case Event::Kind::LinkText:
        logCb(e.text.constData());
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
        _lastReadings = e.at;
        return;
    case Event::Kind::ParserError:
        emit log(QStringLiteral("Parser Error %1").arg(e.number), 0);
        return;
    case Event::Kind::NoAnswer:
        emit log(QStringLiteral("Error receiving answer"), 0);
        QCoreApplication::exit(1);
        return;
    case Event::Kind::MotorTimeout:
        emit log(QStringLiteral("Motor timeout"), 0);
        return;
    }
}

void McuLink::parse_i(QSharedPointer<zel::valdrimo3::serialio::Tag> tag) {
    if (!onControlThread()) {
        _replyTime = DriveClock::now();
        zel::valdrimo3::mculink::McuLink::parse_i(tag);
        return;
    }
    Event e;
    e.kind = Event::Kind::Reply;
    e.tag = std::move(tag);
    e.at = DriveClock::now();
    post(std::move(e));
}

void McuLink::command(const Command& c) {
    // Set-point commands wait apart, so that a flood of other commands cannot crowd them out.
    Handoff<Command>& to = c.kind == Command::Kind::Setpoint ? _setpointCommands : _commands;
    if (to.push(c) || _commandsDropLogged)
        return;
    _commandsDropLogged = true;
    emit log(QStringLiteral("Commands dropped: more than %1 came between two control ticks")
                 .arg(kMaxCommands),
             0);
}

void McuLink::setpoint(SetpointCommand::Kind kind, int motor, const float* values, int n,
                       const zel::rpc::ClientInfo& info) {
    Command c;
    c.setpoint.kind = kind;
    c.setpoint.motor = motor;
    for (int i = 0; i < n && i < 3; ++i)
        c.setpoint.values[i] = values[i];
    // The epoch: the bus did not say when it was sent; it was at the latest now.
    c.setpoint.sent = info.sent == DriveClock::time_point{} ? DriveClock::now() : info.sent;
    // No client behind it: drivecore's own (the cut-off of motor 3, Motor::ownSender()).
    c.setpoint.own = info.isNull();
    command(c);
}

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

void McuLink::setDirectSetpoint(int motor, float value, const zel::rpc::ClientInfo& info) {
    if (!std::isfinite(value)) {
        emit log(QStringLiteral("Ignoring set point %1 of motor %2").arg(double(value)).arg(motor),
                 0);
        return;
    }
    const float v = inrange(value, _settings.maxRpm[motor]);
    if (motor == 0)
        emit log(QStringLiteral("Motor0 %1").arg(double(v)), 0);
    setpoint(SetpointCommand::Kind::Motor, motor, &value, 1, info);
    if (motor < 3 && v != 0.0f)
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
    if (motor > 3 || !finite(kp, ki, kd)) {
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
    boardRequest(Command::Kind::MotorDebug, motor);
}

void McuLink::boardRequest(Command::Kind kind, int index) {
    Command c;
    c.kind = kind;
    c.index = index;
    command(c);
}
