/*
 * Measures how long drivecore's control loop takes to stop the wheels while stress-ng keeps every
 * core busy. The loop runs in this process on a simulated board, and TimedHooks stamps and copies
 * each frame it writes. Each stop drives for a while, sends a last command between two ticks and
 * waits for the board to read all-zero setpoints. Afterwards, each zero frame is matched byte for
 * byte to a recorded write. Its delay is then split into writing and delivery, and the write is
 * placed against the ticks' usual phase.
 */
#include "HogStops.h"

#include "ControlLoop.h"
#include "Rig.h"

#include "zel/valdrimo3/serialio/utils.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

namespace drivecoretest {
namespace {

using sim::ioboard::SimBoard;
using Frame = SimBoard::Frame;

// The tick period used as the modulus for phases. All times here are SimBoard::nowUsec
// microseconds.
constexpr int64_t kTickUs = 20000;

// drivecore's link hooks, each frame's bytes and the moment its write returned kept in room
// reserved before the loop runs.
class TimedHooks : public BoardHooks {
public:
    using BoardHooks::BoardHooks;
    struct Write {
        int64_t usec = 0;
        int length = 0;
        unsigned char bytes[256] = {};
    };
    // Room for 16384 writes of up to 256 bytes each, made once when the hooks are built, so
    // recording a write in the loop's thread never allocates.
    static constexpr int kWrites = 1 << 14;
    std::unique_ptr<std::array<Write, kWrites>> writes =
        std::make_unique<std::array<Write, kWrites>>();
    std::atomic<int> count{0};

protected:
    int writeFrameCb(zel::serialport::SerialPort& port, const unsigned char* data,
                     int length) override {
        // The frame is written first, so the stamp is the moment the write returned.
        const int written = BoardHooks::writeFrameCb(port, data, length);
        const int n = count.load();
        // Writes beyond the room, or longer than 256 bytes, are passed on but not recorded. count
        // is stored only after the copy, so a reader that loads count sees complete entries. Only
        // one thread may write frames, since count is loaded and stored separately, not
        // incremented atomically.
        if (n < kWrites && length <= int(sizeof(Write::bytes))) {
            Write& w = (*writes)[std::size_t(n)];
            w.usec = SimBoard::nowUsec();
            w.length = length;
            std::memcpy(w.bytes, data, std::size_t(length));
            count.store(n + 1);
        }
        return written;
    }
};

// The hooks the loop made (one loop at a time).
TimedHooks* timedHooks = nullptr;

bool stopsAll(const Frame& f) {
    const Setpoints s = setpointsOf(f);
    return s.rpm[0] == 0 && s.rpm[1] == 0 && s.rpm[2] == 0 && s.rpm[3] == 0;
}

// The usual phase of the writes modulo one tick: the start of the 100 us window that most
// writes returned in. The ticks keep an absolute schedule, so most of them write at one phase.
int64_t usualPhase(const std::vector<int64_t>& writes) {
    // There are 200 bins of 100 us each. A write at 1234567 us lies 14567 us into its tick, which
    // is bin 145, so the phase is 14500 if that bin is the fullest. Ties go to the earliest bin.
    constexpr int64_t kBinUs = 100;
    std::vector<int> bins(std::size_t(kTickUs / kBinUs), 0);
    for (int64_t t : writes)
        ++bins[std::size_t(t % kTickUs / kBinUs)];
    const auto most = std::max_element(bins.begin(), bins.end());
    return int64_t(most - bins.begin()) * kBinUs;
}

} // namespace

std::vector<HogStop> stopsUnderAHog(int workersPerCore, int stops, std::string* why) {
    // This thread runs SCHED_FIFO at the harness priority until harness goes out of scope, and is
    // restored to the ordinary policy then.
    RealTimeHarness harness;
    // The hog starts as an ordinary program.
    RealTimeHarness::resetOnFork();
    SimBoard board;
    QString error;
    if (!board.start({}, &error)) {
        *why = "simulated board: " + error.toStdString();
        return {};
    }
    ControlSettings settings;
    // Every setting takes its default value.
    readControlSettings([](const QString&, const QString& def) { return def; }, &settings);
    zel::valdrimo3::mculink::McuLink boardLink;
    // The factory stores the hooks it makes in timedHooks, which is dereferenced right after this
    // line, so the loop must have called it during construction. The loop owns the hooks.
    ControlLoop loop(boardLink, [](ControlLoop& l) {
        return std::unique_ptr<BoardHooks>(timedHooks = new TimedHooks(l));
    });
    TimedHooks& hooks = *timedHooks;
    DriveLayout layout;
    layout.rb = 0.132f;
    loop.setDriveLayout(layout);
    loop.setRealtimePriority(kDefaultRealtimePriority);
    if (!loop.open(board.slavePath().toLatin1().constData())) {
        *why = "the link did not open";
        return {};
    }
    std::vector<ControlLoop::Event> events;
    events.reserve(ControlLoop::kMaxEvents);
    bool ticking = false;
    // ticking turns true once any drained event reports startup success, and it then stays true.
    const auto drain = [&] {
        loop.takeEvents(&events);
        for (const ControlLoop::Event& e : events)
            ticking = ticking || e.kind == ControlLoop::Event::Kind::StartupSuccess;
    };
    const auto pause = [&](int64_t until) {
        while (SimBoard::nowUsec() < until) {
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    // Returns the index of the first matching frame at or after from, or -1 once testkit::in(10)
    // passes. Events are drained on every poll.
    const auto waitForFrame = [&](int from, const std::function<bool(const Frame&)>& pred) {
        int found = -1;
        testkit::waitUntil(
            [&] {
                drain();
                const QList<Frame> frames = board.frames();
                for (int i = from; found < 0 && i < frames.size(); ++i)
                    if (pred(frames[i]))
                        found = i;
                return found >= 0;
            },
            testkit::in(10));
        return found;
    };
    loop.start(settings, 0, 0);
    if (!testkit::waitUntil(
            [&] {
                drain();
                return ticking;
            },
            testkit::in(30))) {
        *why = "the control loop never ticked";
        return {};
    }
    // For example, 2 workers per core on 8 cores gives 16 workers.
    const int workers = workersPerCore * int(std::thread::hardware_concurrency());
    // stress-ng's own 300 s timeout ends the hog in any case.
    testkit::Process hog("/usr/bin/stress-ng",
                         {"--cpu", std::to_string(workers), "--timeout", "300s", "--quiet"});
    // The hog's start (its workers forking and faulting their pages in) is not what is measured.
    pause(SimBoard::nowUsec() + 1000000);
    const auto drive = [&] {
        ControlLoop::Command c;
        c.setpoint.kind = SetpointCommand::Kind::Velocity;
        c.setpoint.values[1] = 0.3f;
        c.setpoint.sent = DriveClock::now();
        loop.command(c);
    };
    struct Stop {
        int64_t sent;
        int frame;
    };
    std::vector<Stop> made;
    for (int stop = 0; stop < stops; ++stop) {
        for (int i = 0; i < 3; ++i) {
            drive();
            pause(SimBoard::nowUsec() + 60000);
        }
        // The next tick frame after the driving commands. The last command goes out half a tick
        // (10 ms) after the board read it, which puts it between two ticks.
        const int tick = waitForFrame(board.frames().size(), isTick);
        if (tick < 0) {
            *why = "no tick reached the board";
            return {};
        }
        pause(board.frames().at(tick).usec + 10000);
        drive();
        // Stamped after drive() returns, on the same clock as the write stamps and the frame
        // times.
        const int64_t sent = SimBoard::nowUsec();
        // The first frame read after that moment whose four setpoints are all zero.
        const int zero = waitForFrame(board.frames().size(),
                                      [&](const Frame& f) { return f.usec > sent && stopsAll(f); });
        if (zero < 0) {
            *why = "no zero reached the board";
            return {};
        }
        made.push_back({sent, zero});
        pause(SimBoard::nowUsec() + 50000);
    }
    // The loop is ended before the record is read, so no write is added while it is scanned.
    loop.end();
    drain();

    const QList<Frame> frames = board.frames();
    const int written = hooks.count.load();
    std::vector<int64_t> tickWrites;
    for (int i = 0; i < written; ++i)
        tickWrites.push_back((*hooks.writes)[std::size_t(i)].usec);
    const int64_t phase = usualPhase(tickWrites);
    std::vector<HogStop> result;
    for (const Stop& s : made) {
        const Frame& f = frames.at(s.frame);
        // The board keeps only the body; makeFrame rebuilds the bytes as they were written, so
        // they can be compared with the copies.
        const QByteArray line = zel::valdrimo3::serialio::makeFrame(f.body);
        int64_t writeUs = -1;
        // Takes the first write after the stop's command with identical bytes. Identical zero
        // frames written earlier are excluded by the time test.
        for (int i = 0; i < written && writeUs < 0; ++i) {
            const TimedHooks::Write& w = (*hooks.writes)[std::size_t(i)];
            if (w.usec > s.sent && w.length == line.size() &&
                std::memcmp(w.bytes, line.constData(), std::size_t(w.length)) == 0)
                writeUs = w.usec;
        }
        if (writeUs < 0) {
            *why = "a zero frame the board read was never written whole";
            return {};
        }
        HogStop h;
        h.writtenUs = writeUs - s.sent;
        h.deliveredUs = f.usec - writeUs;
        // Adding kTickUs before the second modulus keeps the result between 0 and 19999, because %
        // keeps the sign of its left side. With phase 14500, a write at 10000 gives -4500, then
        // 15500.
        h.tickLateUs = ((writeUs - phase) % kTickUs + kTickUs) % kTickUs;
        result.push_back(h);
    }
    return result;
}

} // namespace drivecoretest
