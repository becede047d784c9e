#pragma once

#include "BoardHooks.h"
#include "ControlSettings.h"
#include "DriveControl.h"
#include "DriveSystem.h"
#include "Handoff.h"
#include "LoopEvent.h"
#include "RealTime.h"
#include "SetpointHandoff.h"
#include "TickFrame.h"

#include "zel/valdrimo3/mculink/McuLink.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The name of the control thread, as /proc shows it.
constexpr char kControlThreadName[] = "control";

// drivecore's control loop: the control thread, the start-up exchange, the tick on an absolute
// schedule (kTickPeriod), the age check of the command in force and every transmit() and parse()
// of the board's link while it runs. No QObject, no signal, no event loop: the owner feeds it
// plain records and takes back what it reports, so that it runs, and is tested, without Qt's
// loop.
//
// The loop drives the board's link, drivecore's one link object, which its owner hands it; it
// opens it with its hooks (BoardHooks), which turn what the link reports into an Event posted to
// the loop. Once its thread runs, it takes no memory from the heap: commands,
// events and the link's requests and frames are plain records in room reserved before, so no
// allocation can fail there.
//
// Threads. The control thread makes every write to and read from the board: the first call()
// (open(), say) starts it, and until start() it runs the owner's jobs, one at a time, with the
// owner waiting; from start() on it ticks, until end() has joined it. Every other call comes from
// one owner thread (drivecore's main thread), except post(), which the link makes on the thread
// that uses it, and command() of a set-point, which any thread may make. The two threads meet only
// in these hand-offs, which the control thread never waits on (it only tries their locks,
// Handoff.h):
// - set-point commands and other commands (two, so that a flood of outputs cannot crowd out a
//   stop; the set-points' own cannot fill, SetpointHandoff.h), and new settings, toward the
//   control thread, taken at the start of each tick;
// - events (reply tags undecoded with their time of reading, link texts, the link's errors and
//   the loop's log records as a code and numbers) toward the owner, woken through wakeFd() once
//   a tick at most.
class ControlLoop : public EventSink {
public:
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
    // What the control thread hands to the owner (LoopEvent.h).
    using Event = LoopEvent;
    // Commands between two ticks, and events between two turns of the owner, beyond which more
    // are dropped: a flood cannot grow either list without bound.
    static constexpr std::size_t kMaxCommands = 1024;
    static constexpr std::size_t kMaxEvents = 4096;

    // The loop on the owner's link, with its own BoardHooks or with those this makes (a test's,
    // which derive).
    using MakeHooks = std::unique_ptr<BoardHooks> (*)(ControlLoop& loop);
    explicit ControlLoop(zel::valdrimo3::mculink::McuLink& link, MakeHooks makeHooks = nullptr);
    ~ControlLoop();
    ControlLoop(const ControlLoop&) = delete;
    ControlLoop& operator=(const ControlLoop&) = delete;

    // Before start(): what each tick asks the board for besides the readings, the gyroscope
    // scale of the start-up exchange, the control thread's SCHED_FIFO priority (0: ordinary).
    void setPollGyroAngle(bool on) { _pollGyroAngle = on; }
    void setLogGyroSamples(bool on) { _logGyroSamples = on; }
    void setGyroScale(float scale) { _gyroScale = scale; }
    void setRealtimePriority(int priority) { _realtimePriority = priority; }
    // Before start(): the chassis the loop drives (until set, the configuration's default: the
    // omni chassis of DriveLayout).
    void setDriveLayout(const DriveLayout& layout) { _driveSystem = DriveSystem::make(layout); }

    // Whether the tick runs: from start() to end().
    bool running() const { return _ticksStarted; }
    // Starts the control thread with these settings and output masks; its first start-up
    // exchange goes out with its first tick.
    void start(const ControlSettings& settings, unsigned char outputs, unsigned char relays);
    // While it runs: new settings, taken at the next tick (they give the start-up exchange its
    // tries again).
    void updateSettings(const ControlSettings& settings) {
        _setpointCommands.setSettings(settings);
        _newSettings.push(settings);
    }
    // Any thread: a motor's set-point limit by the settings last handed over (start(),
    // updateSettings()).
    float maxRpm(int motor) const { return _setpointCommands.maxRpm(motor); }
    // Ends the control thread and joins it; the link is the owner's again. What it posted last
    // is left for takeEvents().
    void end();
    // The board's link: the control thread's; the owner's only in a job (call()) or while no
    // control thread runs.
    zel::valdrimo3::mculink::McuLink& link() { return _link; }
    // Owner, before start(): runs job on the control thread, which starts (and waits for the
    // next job, or the tick) if it does not run yet, and waits for it; so that every write to and
    // read from the board is the control thread's. Nothing while the tick runs.
    void call(const std::function<void()>& job);
    // Owner, before start(): opens the link with the loop's hooks on the control thread, the
    // device at this path or the board's by its USB name.
    bool open(const char* device);
    bool open();
    // Owner: stops every motor at once on the link, from the control thread: while the tick
    // runs, as its last act before it ends (joined, as end()), else as a job.
    void stopWheels();

    // Hands a command over; false when it was dropped past the bound (never a set-point
    // command). A set-point command from any thread (the set-point reader's, the owner's), the
    // others from the owner's.
    bool command(const Command& c);
    // Owner: the events handed over since the last call.
    void takeEvents(std::vector<Event>* out) { _events.take(out); }
    std::size_t eventsDropped() const { return _events.dropped(); }
    // Board requests dropped so far because more keys waited for room in the ticks' frames than
    // the bound allows (TickFrame.h).
    std::size_t requestsDropped() const { return _requestsDropped.load(); }
    // An event descriptor that becomes readable when events wait; -1 if none could be made.
    int wakeFd() const { return _wakeFd; }

    // The link's callbacks: their event, on the thread that uses the link.
    void post(const Event& e) override;

private:
    void startThread();
    void run();
    // The control thread's name, signal mask, alternate stack and resident stack.
    void prepareThread();
    // The ticks on their schedule, until end().
    void tickLoop();
    // Zeros for every motor, at once.
    void sendStop();
    // One turn of the loop: the commands, then a control tick or the start-up exchange.
    void tick();
    // A tick failed with an exception: says so, and stops every motor.
    void failed(const char* what) noexcept;
    static void touchStack();
    void wakeOwner();
    void queuePiController(int motor, bool enabled);
    // One of the tick's own requests: on the link ahead of the board requests.
    template <class T> void queue(const T& request);
    // A board request: waits on the link for room in a tick's frame, within the bound (own:
    // drivecore's, not a client's).
    void holdRequest(const Command& c, bool own);
    // At the end of a tick: the record of a burst of dropped board requests that has ended.
    void reportDroppedRequests();
    void takeCommands(DriveClock::time_point now);
    void applyCommand(const Command& c);
    void applySetpoint(const SetpointCommand& c, DriveClock::time_point now);
    void startupTick();
    void controlTick(DriveClock::time_point now);
    // Queues the set-points of a drive step and keeps its state.
    void apply(const DriveStep& step);
    // apply(), and the "Motor timeout" record when the step stopped a command that ran out.
    void applyTick(const DriveStep& step);
    // The link's parse(): one frame, whose replies go to the owner together.
    int parse();
    // Reads every frame that the board has sent since the last tick: its own reports, the answer
    // to a probe, an answer that came late. Any of them shows the board is answering.
    void readWaitingFrames();

    zel::valdrimo3::mculink::McuLink& _link;
    std::unique_ptr<BoardHooks> _hooks;
    Handoff<Command> _commands;
    SetpointHandoff _setpointCommands;
    Handoff<ControlSettings> _newSettings;
    Handoff<Event> _events;
    int _wakeFd = -1;
    std::thread _control;
    std::atomic<bool> _ending{false}; // also guarded by _idleMutex for the idle wait
    // The owner's jobs before the tick starts; what the idle control thread waits for.
    std::mutex _idleMutex;
    std::condition_variable _idleWake;
    std::function<void()> _job;  // guarded by _idleMutex
    bool _jobDone = false;       // guarded by _idleMutex
    bool _tickRequested = false; // guarded by _idleMutex
    bool _ticksStarted = false;  // the owner's
    bool _stopAtEnd = false;     // set by the owner before end()
    std::atomic<std::size_t> _requestsDropped{0};
    int _realtimePriority = 0;
    bool _pollGyroAngle = false;
    bool _logGyroSamples = false;
    float _gyroScale = 1.0f;

    // The control thread's own (before it starts and after end(): the owner's).
    bool _eventsWaiting = false; // posted events still in its own list
    std::vector<Command> _taken;
    SetpointHandoff::Batch _takenSetpoints;
    std::vector<ControlSettings> _takenSettings;
    ControlSettings _settings;
    bool _ticking = false;
    int _startupWait = 0;
    int _startupCount = 0;
    // Since the oldest tick request without an answer; the epoch: none.
    DriveClock::time_point _unanswered{};
    int _parseErrors = 0;
    bool _failing = false; // the last tick failed
    // The output masks the start-up exchange sends again.
    unsigned char _outputs = 0;
    unsigned char _relays = 0;
    DriveState _drive; // drive mode, ramped velocity and target
    std::unique_ptr<const DriveSystem> _driveSystem = DriveSystem::make(DriveLayout{});
    // The bound on the board requests waiting for room in a tick's frame.
    TickFrame _frame;
};
