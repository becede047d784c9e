// The control loop on its own thread against the simulated board on a pseudo-terminal, with no
// Qt object and no event loop: commands go in as records, what it reports comes out as events.
#include "AllocWatch.h"
#include "ControlLoop.h"
#include "DriveSystem.h"
#include "Rig.h"

#include "zel/valdrimo3/serialio/utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <pthread.h>
#include <stdexcept>

namespace {
// Exceptions made on the control thread, whether caught or not.
std::atomic<int> controlThreadExceptions{0};
} // namespace

// Every exception begins here: the test counts those the control thread makes and passes each on
// to the C++ runtime.
extern "C" void* __cxa_allocate_exception(std::size_t size) noexcept {
    using Allocate = void* (*)(std::size_t);
    static const Allocate next =
        reinterpret_cast<Allocate>(::dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    if (std::strcmp(name, kControlThreadName) == 0)
        ++controlThreadExceptions;
    return next(size);
}

namespace drivecoretest {
namespace {

using Event = ControlLoop::Event;
using Frame = sim::ioboard::SimBoard::Frame;
using namespace std::chrono_literals;

// drivecore's hooks, with a fault: while failing, each reply throws as it is read.
class Hooks : public BoardHooks {
public:
    using BoardHooks::BoardHooks;
    std::atomic<bool> failing{false};
    // Frame writes, and those made on another thread than the control thread.
    std::atomic<int> writes{0};
    std::atomic<int> writesElsewhere{0};

protected:
    int writeFrameCb(zel::serialport::SerialPort& port, const unsigned char* data,
                     int length) override {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        ++writes;
        if (std::strcmp(name, kControlThreadName) != 0)
            ++writesElsewhere;
        return BoardHooks::writeFrameCb(port, data, length);
    }

    void replyCb(int id, const char* payload, int length) override {
        if (failing)
            throw std::runtime_error("no memory for the reply");
        BoardHooks::replyCb(id, payload, length);
    }
};

class ControlLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        DriveLayout layout;
        layout.rb = 0.132f;
        readControlSettings([](const QString&, const QString& def) { return def; }, &settings);
        QString error;
        ASSERT_TRUE(board.start({}, &error)) << qPrintable(error);
        loop = std::make_unique<ControlLoop>(*link, [](ControlLoop& l) {
            return std::unique_ptr<BoardHooks>(hooks = new Hooks(l));
        });
        loop->setDriveLayout(layout);
        link->setVerbosity(0); // as drivecore runs unless asked to be verbose
        ASSERT_TRUE(loop->open(board.slavePath().toLatin1().constData()));
    }
    void TearDown() override {
        loop.reset();
        board.stop();
    }

    // Waits for a frame from index `from` on that satisfies pred; its index or -1.
    int waitForFrame(int from, const std::function<bool(const Frame&)>& pred) {
        int found = -1;
        testkit::waitUntil(
            [&] {
                const QList<Frame> frames = board.frames();
                for (int i = from; found < 0 && i < frames.size(); ++i)
                    if (pred(frames[i]))
                        found = i;
                return found >= 0;
            },
            testkit::in(30));
        return found;
    }
    // Takes the events handed over until one of this kind came.
    bool waitForEvent(Event::Kind kind) {
        std::vector<Event> events;
        return testkit::waitUntil(
            [&] {
                loop->takeEvents(&events);
                bool seen = false;
                for (const Event& e : events)
                    seen = seen || e.kind == kind;
                return seen;
            },
            testkit::in(30));
    }
    // Takes the events handed over until a link error whose text contains this one came (any
    // error for an empty text); the tick failures seen on the way are counted.
    bool waitForLinkError(const char* text) {
        std::vector<Event> events;
        return testkit::waitUntil(
            [&] {
                loop->takeEvents(&events);
                bool seen = false;
                for (const Event& e : events) {
                    tickFailures += e.kind == Event::Kind::TickFailed;
                    seen = seen || (e.kind == Event::Kind::LinkError &&
                                    e.linkError.logText().contains(QLatin1String(text)));
                }
                return seen;
            },
            testkit::in(30));
    }
    ControlLoop::Command velocity(float vx, DriveClock::time_point sent) {
        ControlLoop::Command c;
        c.setpoint.kind = SetpointCommand::Kind::Velocity;
        c.setpoint.values[0] = vx;
        c.setpoint.values[1] = vx;
        c.setpoint.sent = sent;
        return c;
    }

    ControlLoop::Command stop(DriveClock::time_point sent) {
        ControlLoop::Command c;
        c.setpoint.kind = SetpointCommand::Kind::Stop;
        c.setpoint.sent = sent;
        return c;
    }
    // Every board request a client can ask for: PID gains and position resets of each motor,
    // each charger's error clear, the hot-swap, a motor's debug trace, outputs, relays, the
    // emergency bumper; the fourth motor's controller switched by its channel.
    static std::vector<ControlLoop::Command> boardRequests(int round) {
        using Kind = ControlLoop::Command::Kind;
        std::vector<ControlLoop::Command> all;
        const auto add = [&](Kind kind, int index) {
            ControlLoop::Command c;
            c.kind = kind;
            c.index = index;
            c.number = round;
            c.gains[0] = float(round);
            c.mask = static_cast<unsigned char>(round);
            c.on = round % 2 == 0;
            all.push_back(c);
        };
        for (int motor = 0; motor < kMotorCount; ++motor) {
            add(Kind::PidParameters, motor);
            add(Kind::ResetPosition, motor);
        }
        for (int charger = 0; charger < kChargerCount; ++charger)
            add(Kind::ChargerClearError, charger);
        for (Kind kind : {Kind::Hotswap, Kind::MotorDebug, Kind::DigitalOutputs, Kind::Relays,
                          Kind::EmergencyBumper})
            add(kind, 0);
        add(Kind::PiController, 3);
        return all;
    }
    // Drives for at least `ticks` ticks with fresh commands, taking the events as the owner
    // does, then stops; true when the wheels turned and then stood still. With requests, every
    // board request comes beside each drive command.
    bool driveThenStop(int ticks, bool requests = false) {
        const int from = board.frames().size();
        std::vector<Event> events;
        for (int round = 0; board.frames().size() < from + ticks; ++round) {
            if (!loop->command(velocity(0.3f, DriveClock::now())))
                return false;
            if (requests) {
                for (const ControlLoop::Command& c : boardRequests(round))
                    loop->command(c);
            }
            waitForFrame(board.frames().size() + 10, isTick);
            loop->takeEvents(&events);
            for (const Event& e : events) {
                tickFailures += e.kind == Event::Kind::TickFailed;
                replies += e.kind == Event::Kind::Reply;
                linkTexts += e.kind == Event::Kind::LinkText;
            }
        }
        const int moving = waitForFrame(from, driving);
        return moving >= 0 && loop->command(stop(DriveClock::now())) &&
               waitForFrame(moving, allStopped) >= 0;
    }

    int tickFailures = 0;
    int replies = 0;
    int linkTexts = 0;
    ControlSettings settings;
    sim::ioboard::SimBoard board;
    // The link, before the loop that drives it and after it.
    std::unique_ptr<zel::valdrimo3::mculink::McuLink> link =
        std::make_unique<zel::valdrimo3::mculink::McuLink>();
    std::unique_ptr<ControlLoop> loop;
    static inline Hooks* hooks = nullptr;
};

TEST_F(ControlLoopTest, StartsWithZerosAndTicksWithoutAnEventLoop) {
    const int from = board.frames().size();
    loop->start(settings, 0x05, 0x02);
    ASSERT_TRUE(waitForEvent(Event::Kind::StartupSuccess));
    const int exchange = waitForFrame(from, [](const Frame& f) { return setpointsOf(f).any(); });
    ASSERT_GE(exchange, 0);
    EXPECT_TRUE(allStopped(board.frames().at(exchange))) << "the exchange zeros every motor";
    EXPECT_GE(waitForFrame(exchange, isTick), 0);
    EXPECT_TRUE(waitForEvent(Event::Kind::Reply)) << "the ticks' replies come back as events";
    EXPECT_TRUE(
        board.command(QStringLiteral("state")).contains(QLatin1String("outputs 5 relays 2")))
        << qPrintable(board.command(QStringLiteral("state")));
}

// The control thread makes every write to the board: the version request of opening, the zeros
// before the tick starts, the ticks, and the zeros of the end, its last frame.
TEST_F(ControlLoopTest, EveryWriteToTheBoardIsTheControlThreads) {
    loop->stopWheels();
    EXPECT_GE(waitForFrame(0, [](const Frame& f) { return allStopped(f); }), 0);
    loop->start(settings, 0, 0);
    ASSERT_TRUE(waitForEvent(Event::Kind::StartupSuccess));
    ASSERT_TRUE(loop->command(velocity(0.3f, DriveClock::now())));
    const int driving = waitForFrame(0, [](const Frame& f) { return setpointsOf(f).any(); });
    ASSERT_GE(waitForFrame(driving + 1, isTick), 0);
    loop->stopWheels();
    EXPECT_FALSE(loop->running());
    // Every frame written reached the board, the zeros last.
    const int writes = hooks->writes;
    EXPECT_TRUE(testkit::waitUntil(
        [&] {
            const QList<Frame> frames = board.frames();
            return frames.size() >= writes && allStopped(frames.last());
        },
        testkit::in(30)))
        << board.frames().size() << " frames of " << writes;
    EXPECT_GT(writes, 3);
    EXPECT_EQ(hooks->writesElsewhere.load(), 0);
}

TEST_F(ControlLoopTest, FreshCommandsDriveStaleOnesDoNotAndTheEndStopsTheWheels) {
    loop->start(settings, 0, 0);
    ASSERT_TRUE(waitForEvent(Event::Kind::StartupSuccess));

    int from = board.frames().size();
    ASSERT_TRUE(loop->command(velocity(0.3f, DriveClock::now() - 600ms)));
    // A tick well after the stale command came: it moved nothing.
    const int later = waitForFrame(from, [](const Frame&) { return true; });
    ASSERT_GE(waitForFrame(later + 5, isTick), 0);
    for (const Frame& f : board.frames().mid(from))
        EXPECT_FALSE(driving(f)) << qPrintable(f.summary);

    from = board.frames().size();
    ASSERT_TRUE(loop->command(velocity(0.3f, DriveClock::now())));
    EXPECT_GE(waitForFrame(from, driving), 0);
    // No further command: the tick after its 500 ms stops every motor and says so.
    EXPECT_GE(waitForFrame(from, [](const Frame& f) { return allStopped(f); }), 0);
    EXPECT_TRUE(waitForEvent(Event::Kind::MotorTimeout));

    from = board.frames().size();
    ASSERT_TRUE(loop->command(velocity(0.3f, DriveClock::now())));
    const int moving = waitForFrame(from, driving);
    ASSERT_GE(moving, 0);
    loop->end();
    EXPECT_FALSE(loop->running());
    loop->stopWheels();
    const int zero = waitForFrame(moving, [](const Frame& f) { return allStopped(f); });
    ASSERT_GE(zero, 0);
    EXPECT_EQ(zero, board.frames().size() - 1) << "nothing follows the end's zeros";
}

// An exception in a tick would end the program with the wheels at their last set-points: the
// tick stops them instead, says so once, and the loop goes on.
TEST_F(ControlLoopTest, ATickThatThrowsStopsTheWheelsAndTheLoopGoesOn) {
    loop->start(settings, 0, 0);
    ASSERT_TRUE(waitForEvent(Event::Kind::StartupSuccess));
    int from = board.frames().size();
    ASSERT_TRUE(loop->command(velocity(0.3f, DriveClock::now())));
    ASSERT_GE(waitForFrame(from, driving), 0);

    from = board.frames().size();
    hooks->failing = true;
    ASSERT_TRUE(waitForEvent(Event::Kind::TickFailed));
    EXPECT_GE(waitForFrame(from, [](const Frame& f) { return allStopped(f); }), 0);
    EXPECT_TRUE(loop->running());

    hooks->failing = false;
    from = board.frames().size();
    ASSERT_TRUE(loop->command(velocity(0.3f, DriveClock::now())));
    EXPECT_GE(waitForFrame(from, driving), 0) << "the loop drives again";
}

// A damaged frame is ordinary input: the control thread drops it whole and hands the reason over
// as a value. No exception is made there (it would allocate and may take the unwinder's locks on
// a real-time thread), no tick fails, and the loop drives on after each.
TEST_F(ControlLoopTest, DamagedRepliesAndAFailedWriteMakeNoExceptionOnTheControlThread) {
    using zel::valdrimo3::serialio::makeFrame;
    const auto hex = [](const char* text) { return QByteArray::fromHex(text); };
    struct Case {
        const char* name;
        QString command;     // a fault of the board, or
        QByteArray injected; // bytes put on the line before its next reply
        const char* error;   // the link's text for it; nullptr: the bytes are hunted through
    };
    const Case cases[] = {
        {"bad checksum", QStringLiteral("badsum"), {}, "Error: Checksum mismatch - read:"},
        {"unknown tag", QStringLiteral("unknowntag"), {}, "Tag 200 not supported yet"},
        {"length the tag does not allow",
         QStringLiteral("badlength"),
         {},
         "Bumper length=2 not allowed"},
        {"length past the body",
         {},
         makeFrame(hex("170C0000803F")),
         "Odometry length=12 but only 4 bytes left in body"},
        {"tag without its length",
         {},
         makeFrame(hex("2501015A")),
         "Error getting length of GyroData tag"},
        {"short frame, broken by the next head",
         QStringLiteral("cut"),
         {},
         "Error: Found HEAD in message body"},
        {"head inside a frame", QStringLiteral("rawhead"), {}, "Error: Found HEAD in message body"},
        {"bad escape", {}, hex("AA030025550112"), "Error: Invalid escape sequence 0x55 0x01"},
        {"the longest length, broken by the next head",
         {},
         hex("AAFFFF"),
         "Error: Found HEAD in message body"},
        {"garbage between frames", QStringLiteral("garbage 64"), {}, nullptr},
    };
    loop->start(settings, 0, 0);
    ASSERT_TRUE(waitForEvent(Event::Kind::StartupSuccess));
    const int before = controlThreadExceptions.load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.command.isEmpty())
            ASSERT_TRUE(board.command(c.command).startsWith(QLatin1String("ok")));
        else
            board.inject(c.injected);
        if (c.error) {
            EXPECT_TRUE(waitForLinkError(c.error));
        }
        const int from = board.frames().size();
        ASSERT_TRUE(loop->command(velocity(0.3f, DriveClock::now())));
        EXPECT_GE(waitForFrame(from, driving), 0) << "the loop drives on";
        EXPECT_TRUE(waitForEvent(Event::Kind::Reply)) << "and reads the board's next replies";
    }
    // The board stops reading its line: a write fails, the link closes, the wheels' last frame
    // stays unsent, and still nothing is thrown.
    ASSERT_TRUE(board.command(QStringLiteral("stall")).startsWith(QLatin1String("ok")));
    EXPECT_TRUE(waitForLinkError("Error writing to serial port: "));
    EXPECT_TRUE(testkit::waitUntil([&] { return !link->isOpen(); }, testkit::in(30)));
    EXPECT_TRUE(loop->running());
    loop->end();
    EXPECT_EQ(controlThreadExceptions.load() - before, 0);
    EXPECT_EQ(tickFailures, 0);
}

// A client that asks for motor debug traces under ever new numbers fills the waiting board
// requests up to their bound: the rest is dropped and counted, said once a burst with how many,
// and the wheels drive and stop as before.
TEST_F(ControlLoopTest, BoardRequestsPastTheBoundAreDroppedCountedAndSaidOnceABurst) {
    loop->start(settings, 0, 0);
    ASSERT_TRUE(waitForEvent(Event::Kind::StartupSuccess));
    // Bursts of 200 new numbers, until more waited than the bound allows (a burst spread over a
    // few ticks by a busy machine may not).
    int next = 1000;
    const auto askUntilDropped = [&] {
        const std::size_t before = loop->requestsDropped();
        return testkit::waitUntil(
            [&] {
                for (int i = 0; i < 200; ++i) {
                    ControlLoop::Command c;
                    c.kind = ControlLoop::Command::Kind::MotorDebug;
                    c.index = next++;
                    loop->command(c);
                }
                return loop->requestsDropped() > before;
            },
            testkit::in(30));
    };
    // Takes the events until the burst's record: its count, and the records seen.
    const auto burstRecord = [&](int* records) {
        std::vector<Event> events;
        qint64 said = 0;
        testkit::waitUntil(
            [&] {
                loop->takeEvents(&events);
                for (const Event& e : events) {
                    if (e.kind == Event::Kind::RequestsDropped) {
                        ++*records;
                        said += e.number;
                        EXPECT_EQ(e.value, qint64(TickFrame::kMaxWaiting));
                    }
                }
                return *records > 0;
            },
            testkit::in(30));
        return said;
    };
    for (int burst = 0; burst < 2; ++burst) {
        SCOPED_TRACE(burst);
        const std::size_t before = loop->requestsDropped();
        ASSERT_TRUE(askUntilDropped());
        int records = 0;
        const qint64 said = burstRecord(&records);
        EXPECT_EQ(records, 1) << "said once";
        EXPECT_EQ(said, qint64(loop->requestsDropped() - before)) << "with how many";
    }
    EXPECT_TRUE(driveThenStop(20));
    for (const Frame& f : board.frames())
        EXPECT_LE(frameLineSize(f), 128) << qPrintable(f.summary);
}

// Once it ticks, the control thread takes no memory from the heap, so that no allocation can fail
// there: a failed one in a tick left the wheels turning. Counted over ticks that drive, send every
// board request a client can ask for, read the board's replies, hand them over and stop, at link
// verbosity 0 and 1 (drivecore's -v and -vv: at 1 the link reports every frame it sends); then,
// with every allocation of the control thread made to fail, the loop drives and stops as before
// and no tick fails.
TEST_F(ControlLoopTest, TheControlThreadAllocatesNothingOnceItTicks) {
    for (int verbosity : {0, 1}) {
        SCOPED_TRACE(verbosity);
        link->setVerbosity(verbosity);
        loop->start(settings, 0, 0);
        if (verbosity == 0) {
            ASSERT_TRUE(waitForEvent(Event::Kind::StartupSuccess));
        }
        ASSERT_TRUE(driveThenStop(10));

        const int from = board.frames().size();
        replies = 0;
        linkTexts = 0;
        allocwatch::start();
        EXPECT_TRUE(driveThenStop(100, true));
        const allocwatch::Count count = allocwatch::stop();
        const int ticks = board.frames().size() - from;
        EXPECT_EQ(count.allocations, 0) << count.bytes << " bytes in " << ticks << " ticks";
        EXPECT_GE(replies, ticks) << "the board's replies were read and handed over";
        EXPECT_EQ(linkTexts >= ticks, verbosity > 0) << "\"Sending %1 bytes\" with every frame";

        if (allocwatch::failing()) {
            allocwatch::failEvery(1);
            EXPECT_TRUE(driveThenStop(50, true));
            allocwatch::failEvery(0);
            EXPECT_EQ(allocwatch::failed(), 0);
        }
        loop->end();
    }
    EXPECT_EQ(tickFailures, 0);
    EXPECT_EQ(loop->eventsDropped(), 0u);
    EXPECT_EQ(loop->requestsDropped(), 0u);
}

// At link verbosity 2 (-vvv) the control thread takes memory for the link's texts, the request
// texts and the frame dumps. With every one of its allocations failing, only texts are lost: the
// loop drives, reads the board and stops as before, and no tick fails.
TEST_F(ControlLoopTest, AtVerbosityTwoAFailedAllocationCostsOnlyAText) {
    if (!allocwatch::failing())
        GTEST_SKIP() << "allocations cannot be made to fail in this build";
    link->setVerbosity(2);
    loop->start(settings, 0, 0);
    ASSERT_TRUE(waitForEvent(Event::Kind::StartupSuccess));
    ASSERT_TRUE(driveThenStop(10));
    EXPECT_GT(linkTexts, 0);

    replies = 0;
    const int from = board.frames().size();
    allocwatch::failEvery(1);
    EXPECT_TRUE(driveThenStop(50));
    allocwatch::failEvery(0);
    EXPECT_GT(allocwatch::failed(), 0) << "the texts asked for memory";
    EXPECT_GE(replies, board.frames().size() - from) << "every reply was handed over";
    EXPECT_EQ(tickFailures, 0);
}

} // namespace
} // namespace drivecoretest
