#include "ControlLoop.h"

#include "FatalStop.h"

#include "zel/valdrimo3/mculink/RequestTags.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <memory>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {
constexpr int kStartupTries = 20;
constexpr int kMaxParseErrors = 10;
// An answer that has not come this long after a tick's request counts as missing.
constexpr auto kAnswerTimeout = std::chrono::milliseconds(200);
// The tick waits this long for its answer and no longer, so a board that answers late never holds
// up the next tick and its age check; a later answer is read by a later tick.
constexpr unsigned int kTickReadTimeoutMs = 10;
constexpr int kMaxWaitingFrames = 32;
// One start-up exchange a second.
constexpr int kTicksPerStartupTry = int(kTicksPerSecond);
// Stack of the control thread made resident before its first tick.
constexpr std::size_t kTouchedStack = 128 * 1024;

namespace request = zel::valdrimo3::mculink::tag;

using zel::valdrimo3::serialio::Producer;

// Keys of a start-up exchange: the motors' zeros, accel limits and their query, both versions,
// each charger's version, outputs, relays, the gyroscope's scale and its query.
constexpr int kStartupKeys = 3 * kMotorCount + 2 + kChargerCount + 4;
// They pass the bound on waiting requests; the link's queue has room for all of them beside the
// waiting ones, so that queueing never takes memory on the control thread.
static_assert(int(TickFrame::kMaxWaiting + TickFrame::kOwnRoom) + kStartupKeys <=
              Producer::QueueReserve);

float piGain(bool enabled) {
    return enabled ? 255.0f : 0.0f;
}

// Calls use(tag) with the request tag of a board request command.
template <class Use> void withRequestTag(const ControlLoop::Command& c, Use&& use) {
    using Kind = ControlLoop::Command::Kind;
    switch (c.kind) {
    case Kind::ResetPosition:
        use(request::SetMotorPosition(c.index, c.number));
        break;
    case Kind::PidParameters:
        use(request::SetMotorPidParameters(c.index, c.gains[0], c.gains[1], c.gains[2]));
        break;
    case Kind::PiController:
        use(request::SetMotorPidParameters(c.index, piGain(c.on), piGain(c.on), 0.0f));
        break;
    case Kind::EmergencyBumper:
        use(request::SetEmergencyBumper(c.on));
        break;
    case Kind::DigitalOutputs:
        use(request::SetAllDigitalOutputs(c.mask));
        break;
    case Kind::Relays:
        use(request::SetAllRelays(c.mask));
        break;
    case Kind::ChargerClearError:
        use(request::ChargerClearError(c.index));
        break;
    case Kind::Hotswap:
        use(request::KalmenoChargerHotswapStart());
        break;
    case Kind::MotorDebug:
        use(request::SetMotorDebug(c.index));
        break;
    case Kind::Setpoint:
    case Kind::ClearRequests:
        break;
    }
}
} // namespace

ControlLoop::ControlLoop(zel::valdrimo3::mculink::McuLink& link, MakeHooks makeHooks)
    : _link(link), _commands(kMaxCommands), _newSettings(4), _events(kMaxEvents) {
    _hooks = makeHooks ? makeHooks(*this) : std::make_unique<BoardHooks>(*this);
    _taken.reserve(kMaxCommands);
    _takenSettings.reserve(4);
    _wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ControlLoop::~ControlLoop() {
    end();
    if (_wakeFd >= 0)
        ::close(_wakeFd);
}

void ControlLoop::start(const ControlSettings& settings, unsigned char outputs,
                        unsigned char relays) {
    if (_ticksStarted)
        return;
    _settings = settings;
    _setpointCommands.setSettings(settings);
    // The first exchange goes out with the first tick, not a second later.
    _startupWait = kTicksPerStartupTry - 1;
    _outputs = outputs;
    _relays = relays;
    _ticksStarted = true;
    {
        const std::lock_guard<std::mutex> lock(_idleMutex);
        _tickRequested = true;
    }
    _idleWake.notify_all();
    startThread();
}

void ControlLoop::startThread() {
    if (_control.joinable())
        return;
    _ending = false;
    _control = std::thread(&ControlLoop::run, this);
}

void ControlLoop::end() {
    if (!_control.joinable())
        return;
    {
        const std::lock_guard<std::mutex> lock(_idleMutex);
        _ending = true;
    }
    _idleWake.notify_all();
    _control.join();
    _ticksStarted = false;
    _tickRequested = false;
    _stopAtEnd = false;
    // Whatever it posted and the owner has not yet taken.
    _events.flush();
}

void ControlLoop::call(const std::function<void()>& job) {
    if (_ticksStarted)
        return; // the link is the tick's
    startThread();
    std::unique_lock<std::mutex> lock(_idleMutex);
    _job = job;
    _jobDone = false;
    _idleWake.notify_all();
    _idleWake.wait(lock, [this] { return _jobDone; });
}

bool ControlLoop::open(const char* device) {
    bool opened = false;
    call([&] { opened = _link.open(device, _hooks.get()); });
    return opened;
}

bool ControlLoop::open() {
    bool opened = false;
    call([&] {
        opened = _link.open(QString::fromLatin1(zel::valdrimo3::serialio::Com::ByIdFolder),
                            _hooks.get());
    });
    return opened;
}

void ControlLoop::stopWheels() {
    if (_ticksStarted) {
        // The tick's last act.
        _stopAtEnd = true;
        end();
        return;
    }
    call([this] { sendStop(); });
}

void ControlLoop::sendStop() {
    _link.setLineBudget(Producer::PieceSize);
    apply(stopDrive());
    _link.transmit();
}

bool ControlLoop::command(const Command& c) {
    // Set-point commands wait apart, so that a flood of other commands cannot crowd them out.
    if (c.kind != Command::Kind::Setpoint)
        return _commands.push(c);
    _setpointCommands.push(c.setpoint);
    return true;
}

void ControlLoop::run() {
    prepareThread();
    // Idle: the owner's jobs, until the tick starts or the loop ends.
    std::unique_lock<std::mutex> lock(_idleMutex);
    for (;;) {
        _idleWake.wait(lock, [this] { return _job || _tickRequested || _ending.load(); });
        if (!_job)
            break;
        const std::function<void()> job = std::move(_job);
        _job = nullptr;
        lock.unlock();
        job();
        _hooks->endFrame(); // a frame a job read (a test's) ends with the job
        _events.flush();
        lock.lock();
        _jobDone = true;
        _idleWake.notify_all();
    }
    const bool tick = !_ending.load();
    lock.unlock();
    if (tick)
        tickLoop();
    if (_stopAtEnd)
        sendStop();
    _events.flush();
}

void ControlLoop::prepareThread() {
    ::pthread_setname_np(::pthread_self(), kControlThreadName);
    // Signals are the main thread's to handle; none interrupts a tick. A fault of this thread's
    // own is not one of them: blocked, it would end the process without leaving the board safe.
    sigset_t all;
    ::sigfillset(&all);
    fatalstop::allowFatalSignals(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // The handler gets a stack of its own, should this thread overflow its stack.
    fatalstop::prepareThread();
    touchStack();
}

void ControlLoop::tickLoop() {
    const RealTimeOutcome realTime = raiseToRealTime(_realtimePriority);
    Event raised;
    raised.kind = Event::Kind::RealTime;
    raised.realTime = realTime;
    post(raised);
    std::unique_ptr<RealTimeBudget> budget;
    if (realTime.state == RealTimeOutcome::State::Raised)
        budget = std::make_unique<RealTimeBudget>(_realtimePriority);

    // The tick's schedule: start plus whole periods of the monotonic clock, however late a
    // wake-up came; ticks missed in a stall are not made up.
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    itimerspec period{};
    period.it_interval.tv_nsec = long(kTickPeriod.count());
    period.it_value = period.it_interval;
    if (fd >= 0)
        ::timerfd_settime(fd, 0, &period, nullptr);
    int sinceBudget = 0;
    while (!_ending.load()) {
        uint64_t expirations = 0;
        if (fd < 0 || ::read(fd, &expirations, sizeof expirations) < 0) {
            if (fd >= 0 && errno == EINTR)
                continue;
            const timespec wait{0, long(kTickPeriod.count())};
            ::clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, nullptr);
        }
        if (_ending.load())
            break;
        tick();
        if (budget && ++sinceBudget >= int(kTicksPerSecond)) {
            sinceBudget = 0;
            Event change;
            change.kind = Event::Kind::Budget;
            const RealTimeBudget::Verdict verdict = budget->check(&change.value);
            if (verdict != RealTimeBudget::Verdict::Keep) {
                change.number = qint64(verdict);
                post(change);
            }
        }
        if (_events.flush() && _eventsWaiting) {
            _eventsWaiting = false;
            wakeOwner();
        }
    }
    if (fd >= 0)
        ::close(fd);
}

void ControlLoop::tick() {
    // Nothing that fails in a tick (an allocation, a callback of the link) leaves the control
    // thread: that would end the program with the wheels at their last set-points. The tick
    // stops them instead, says why, and the next tick goes on.
    try {
        // Every frame of the tick fits one piece: the link plans it (TickFrame.h).
        _link.setLineBudget(Producer::PieceSize);
        const DriveClock::time_point now = DriveClock::now();
        takeCommands(now);
        if (_ticking) {
            controlTick(now);
        } else if (++_startupWait >= kTicksPerStartupTry) {
            _startupWait = 0;
            startupTick();
        }
        reportDroppedRequests();
        _failing = false;
        return;
    } catch (const std::exception& e) {
        failed(e.what());
    } catch (...) {
        failed("unknown exception");
    }
}

void ControlLoop::failed(const char* what) noexcept {
    try {
        // Once for a run of failing ticks, not 50 records a second.
        if (!_failing) {
            Event e;
            e.kind = Event::Kind::TickFailed;
            e.setText(what);
            post(e);
        }
        _failing = true;
        _link.clearTXBuffer();
        // A stop like any other: what was sent before it moves nothing.
        apply(stopDrive(_drive, DriveClock::now()));
        _link.transmit();
    } catch (...) {
        // Nothing more can be done in this tick; the next one tries again.
    }
}

void ControlLoop::touchStack() {
    // The pages the tick will use are made resident (and locked) now rather than at a first
    // deep call in the middle of a tick.
    volatile char pages[kTouchedStack];
    for (std::size_t i = 0; i < sizeof pages; i += 4096)
        pages[i] = 0;
}

void ControlLoop::post(const Event& e) {
    // The main thread is woken once a tick, at its end. A frame's replies come one after another
    // (LinkHooks.h) and go over together with what follows them (the next event, or the flush
    // after the frame), so that the owner never takes a frame in part.
    if (e.kind == Event::Kind::Reply)
        _events.keep(e);
    else
        _events.post(e);
    _eventsWaiting = true;
}

int ControlLoop::parse() {
    const int tags = _link.parse();
    _hooks->endFrame();
    _events.flush();
    return tags;
}

void ControlLoop::wakeOwner() {
    const uint64_t one = 1;
    // A full counter already wakes it.
    [[maybe_unused]] const ssize_t n = ::write(_wakeFd, &one, sizeof one);
}

void ControlLoop::takeCommands(DriveClock::time_point now) {
    if (_newSettings.tryTake(&_takenSettings) && !_takenSettings.empty()) {
        _settings = _takenSettings.back();
        _startupCount = 0;
    }
    if (_commands.tryTake(&_taken))
        for (const Command& c : _taken)
            applyCommand(c);
    if (_setpointCommands.tryTake(&_takenSetpoints))
        for (const SetpointCommand& c : _takenSetpoints)
            applySetpoint(c, now);
}

void ControlLoop::applyCommand(const Command& c) {
    switch (c.kind) {
    case Command::Kind::Setpoint:
        // Set-points come through their own hand-off (command()), never this one.
        break;
    case Command::Kind::PiController:
        // The fourth motor's channel switches its controller: drivecore's own request.
        holdRequest(c, true);
        break;
    case Command::Kind::DigitalOutputs:
        _outputs = c.mask;
        holdRequest(c, false);
        break;
    case Command::Kind::Relays:
        _relays = c.mask;
        holdRequest(c, false);
        break;
    case Command::Kind::ResetPosition:
    case Command::Kind::PidParameters:
    case Command::Kind::EmergencyBumper:
    case Command::Kind::ChargerClearError:
    case Command::Kind::Hotswap:
    case Command::Kind::MotorDebug:
        holdRequest(c, false);
        break;
    case Command::Kind::ClearRequests:
        _link.clearTXBuffer();
        break;
    }
}

void ControlLoop::applySetpoint(const SetpointCommand& c, DriveClock::time_point now) {
    const DriveStep step = commandDrive(_drive, _settings, _driveSystem->layout().type, c, now);
    if (_ticking) {
        apply(step);
    } else {
        // No set-point before the start-up exchange has sent its zeros: the command counts, the
        // board hears of it from the first tick on, and has what it had.
        const DriveState before = _drive;
        _drive = step.state;
        std::copy(before.boardRpm, before.boardRpm + kMotorCount, _drive.boardRpm);
        _drive.restarted = before.restarted;
    }
}

void ControlLoop::startupTick() {
    ++_startupCount;
    Event attempt;
    attempt.kind = Event::Kind::StartupTry;
    attempt.number = _startupCount;
    post(attempt);
    if (_startupCount > kStartupTries) {
        Event failed;
        failed.kind = Event::Kind::StartupFailed;
        post(failed);
    }

    // Whatever the board was last told (by a drivecore that died while driving, before it was
    // unplugged), it stands still before any command of this one.
    // The link plans the exchange as it plans a tick: the zeros first, and what does not fit into
    // one piece waits for the next frame.
    for (int i = 0; i < kMotorCount; ++i)
        queue(request::SetMotorSpeed(i, 0));
    _link.getHardwareVersion();
    _link.getSoftwareVersion();
    for (int charger = 0; charger < kChargerCount; ++charger)
        _link.chargerGetVersion(charger);
    for (int i = 0; i < kMotorCount; ++i) {
        _link.setMotorAccelLimits(i, _settings.minAccel[i], _settings.maxAccel[i]);
        _link.getMotorAccelLimits(i);
    }
    _link.setAllDigitalOutputs(_outputs);
    _link.setAllRelays(_relays);
    _link.setGyroScale(_gyroScale);
    _link.getGyroParam();
    _link.transmit();

    bool answered = false;
    for (int i = 0; i < 10 && !answered; ++i)
        answered = parse() > 1;
    if (!answered)
        return;

    Event success;
    success.kind = Event::Kind::StartupSuccess;
    success.at = DriveClock::now();
    post(success);
    _ticking = true;
    _link.setReadTimeout(kTickReadTimeoutMs);
}

void ControlLoop::controlTick(DriveClock::time_point now) {
    readWaitingFrames();
    applyTick(tickDrive(_drive, _settings, *_driveSystem, now));

    queue(request::GetAllMotorReadings());
    queue(request::GetDistanceSensorReadings());
    queue(request::GetAllAnalogInputs());
    queue(request::GetAllDigitalInputs());
    queue(request::GetBumper());
    if (_pollGyroAngle)
        queue(request::GetGyroZAngle());
    if (_logGyroSamples)
        queue(request::GetGyroData());
    // The age check once more, at the moment the frame goes out: the tick took its time before
    // it read the board, and a stop of the process in between must not send what it decided
    // then. Zeros replace the queued set-points (one per motor and frame).
    applyTick(expireDrive(_drive, DriveClock::now()));
    // Behind them the link takes the waiting board requests the frame still has room for: the
    // tick never pauses in its write.
    _link.transmit();
    // And once after it: a stop or a long preemption between that check and the write sent a
    // decision older than the age allows. A drive that ran out meanwhile gets its zeros at once,
    // microseconds after the frame rather than a tick later.
    const DriveStep late = expireDrive(_drive, DriveClock::now());
    if (late.timedOut) {
        applyTick(late);
        _link.transmit();
    }
    if (_unanswered == DriveClock::time_point{})
        _unanswered = DriveClock::now();

    const DriveClock::time_point asked = DriveClock::now();
    const int n = parse();
    if (n > 0) {
        _parseErrors = 0;
        _unanswered = DriveClock::time_point{};
        return;
    }
    // parse() returning before its read time-out had passed found bytes that were no frame (or a
    // closed link): unreadable at once. Nothing at all is only unreadable once the oldest
    // unanswered request is older than the answer time-out.
    const DriveClock::time_point answered = DriveClock::now();
    const bool damaged = answered - asked < std::chrono::milliseconds(kTickReadTimeoutMs);
    if (!damaged && answered - _unanswered < kAnswerTimeout)
        return;
    _unanswered = DriveClock::time_point{};
    ++_parseErrors;
    Event error;
    error.kind = Event::Kind::ParserError;
    error.number = _parseErrors;
    post(error);
    _link.getHardwareVersion();
    _link.transmit();
    if (_parseErrors > kMaxParseErrors) {
        Event end;
        end.kind = Event::Kind::NoAnswer;
        post(end);
    }
}

void ControlLoop::applyTick(const DriveStep& step) {
    apply(step);
    if (step.timedOut) {
        Event timeout;
        timeout.kind = Event::Kind::MotorTimeout;
        post(timeout);
    }
}

void ControlLoop::readWaitingFrames() {
    // Without waiting: a frame the board began since the last tick has had a whole period to
    // arrive, and a read that finds nothing costs no sleep and no wake-up.
    _link.setReadTimeout(0);
    for (int i = 0; i < kMaxWaitingFrames && _link.isOpen() && parse() > 0; ++i) {
        _parseErrors = 0;
        _unanswered = DriveClock::time_point{};
    }
    _link.setReadTimeout(kTickReadTimeoutMs);
}

void ControlLoop::apply(const DriveStep& step) {
    _drive = step.state;
    const WheelSetpoints& out = step.setpoints;
    for (int i = 0; i < kMotorCount; ++i) {
        if (!out.sets(i))
            continue;
        if (i == kLastMotor && out.pidMotor3)
            queuePiController(i, true);
        queue(request::SetMotorSpeed(i, static_cast<short>(out.rpm[i])));
    }
}

void ControlLoop::queuePiController(int motor, bool enabled) {
    queue(request::SetMotorPidParameters(motor, piGain(enabled), piGain(enabled), 0.0f));
}

template <class T> void ControlLoop::queue(const T& request) {
    _link.produce(request, Producer::Lane::First);
}

void ControlLoop::holdRequest(const Command& c, bool own) {
    if (!_link.isOpen())
        return; // a closed link drops every request
    withRequestTag(c, [&](const auto& request) {
        const bool queued = _link.isQueued(request.key());
        if (_frame.admit(queued, std::size_t(_link.queuedKeys()), own) &&
            _link.produce(request) == Producer::Queued::Refused)
            _frame.drop();
        _requestsDropped.store(_frame.dropped());
    });
}

void ControlLoop::reportDroppedRequests() {
    const std::size_t burst = _frame.endTick();
    if (burst == 0)
        return;
    Event dropped;
    dropped.kind = Event::Kind::RequestsDropped;
    dropped.number = qint64(burst);
    dropped.value = qint64(TickFrame::kMaxWaiting);
    post(dropped);
}
