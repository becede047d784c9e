// The hand-off between the control thread and the main thread: bounded, in order, nothing lost
// below the bound, whichever side is the real-time one. The set-points' own: it cannot fill, and
// a stop is never lost to a flood.
#include "Handoff.h"
#include "SetpointHandoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Handoff, KeepsOrderDropsPastTheBoundAndCountsTheDrops) {
    Handoff<int> toControl(3);
    for (int i = 0; i < 5; ++i)
        toControl.push(i);
    std::vector<int> taken;
    ASSERT_TRUE(toControl.tryTake(&taken));
    EXPECT_EQ(taken, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(toControl.dropped(), 2u);
    ASSERT_TRUE(toControl.tryTake(&taken));
    EXPECT_TRUE(taken.empty()) << "a take empties the hand-off";

    // The other way: what post() keeps counts toward the bound until it is taken.
    Handoff<int> fromControl(4);
    for (int i = 0; i < 6; ++i)
        fromControl.post(i);
    fromControl.take(&taken);
    EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(fromControl.dropped(), 2u);
    std::vector<int> back{7, 8};
    fromControl.pushAll(&back);
    EXPECT_TRUE(back.empty());
    fromControl.take(&taken);
    EXPECT_EQ(taken, (std::vector<int>{7, 8}));
}

// A producer posting while a consumer takes on another thread: every item arrives once, in order.
TEST(Handoff, ItemsPostedWhileTheConsumerTakesAllArriveInOrder) {
    constexpr int kItems = 200000;
    Handoff<int> events(kItems);
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i)
            events.post(i);
        while (!events.flush()) {
        }
    });
    std::vector<int> all, taken;
    while (int(all.size()) < kItems) {
        events.take(&taken);
        all.insert(all.end(), taken.begin(), taken.end());
    }
    producer.join();
    ASSERT_EQ(int(all.size()), kItems);
    for (int i = 0; i < kItems; ++i)
        ASSERT_EQ(all[i], i);
    EXPECT_EQ(events.dropped(), 0u);
}

using Kind = SetpointCommand::Kind;
using std::chrono::milliseconds;

const DriveClock::time_point kNow = DriveClock::time_point{} + std::chrono::hours(1);

SetpointCommand setpoint(Kind kind, int motor, float value, int sentMs,
                         CommandSource source = CommandSource::Client) {
    SetpointCommand c;
    c.kind = kind;
    c.motor = motor;
    c.values[0] = c.values[1] = c.values[2] = value;
    c.sent = kNow + milliseconds(sentMs);
    c.source = source;
    return c;
}

// A command as the test reads it back: kind, motor, value and sending.
std::string describe(const SetpointCommand& c) {
    static const char* const kinds[] = {"velocity", "motor", "motors", "stop"};
    std::string s = kinds[int(c.kind)];
    if (c.kind == Kind::Motor)
        s += " " + std::to_string(c.motor);
    if (c.kind != Kind::Stop)
        s += " " + std::to_string(int(c.values[0]));
    if (c.source == CommandSource::Own)
        s += " own";
    return s + " @" + std::to_string((c.sent - kNow) / milliseconds(1));
}

std::vector<std::string> taken(SetpointHandoff& handoff) {
    SetpointHandoff::Batch batch;
    EXPECT_TRUE(handoff.tryTake(&batch));
    std::vector<std::string> out;
    for (const SetpointCommand& c : batch)
        out.push_back(describe(c));
    return out;
}

// Every path through the rule that keeps only the latest sent of a key: whom it drops (an older
// command of the same key, a command for no motor) and whom it never drops (a stop, a client's
// zero, drivecore's own zero, motion of another key), and the order it hands them over in.
TEST(SetpointHandoff, KeepsTheLatestSentOfAKeyAndHandsThemOverInTheOrderOfSending) {
    using Cmds = std::vector<SetpointCommand>;
    using Want = std::vector<std::string>;
    const struct {
        const char* name;
        Cmds pushed; // in the order they came
        Want batch;
        bool motor2HeldAtZero = false; // by its limit: each of its set-points is a zero
    } cases[] = {
        {"a newer command of a key takes the older one's place",
         {setpoint(Kind::Motor, 3, 500, 10), setpoint(Kind::Motor, 3, 400, 20)},
         {"motor 3 400 @20"}},
        {"an older one that comes later is superseded",
         {setpoint(Kind::Velocity, 0, 1, 20), setpoint(Kind::Velocity, 0, 2, 10)},
         {"velocity 1 @20"}},
        {"each kind and motor waits apart",
         {setpoint(Kind::Motor, 0, 100, 40), setpoint(Kind::Motors, 0, 200, 30),
          setpoint(Kind::Velocity, 0, 1, 20), setpoint(Kind::Motor, 3, 300, 10)},
         {"motor 3 300 @10", "velocity 1 @20", "motors 200 @30", "motor 0 100 @40"}},
        {"the operator's stop is never taken away by motion sent after it",
         {setpoint(Kind::Stop, 0, 0, 10), setpoint(Kind::Velocity, 0, 1, 20),
          setpoint(Kind::Velocity, 0, 1, 30)},
         {"stop @10", "velocity 1 @30"}},
        {"motion sent before a stop that came first goes before it",
         {setpoint(Kind::Stop, 0, 0, 20), setpoint(Kind::Velocity, 0, 1, 10)},
         {"velocity 1 @10", "stop @20"}},
        {"a newer stop takes an older one's place",
         {setpoint(Kind::Stop, 0, 0, 10), setpoint(Kind::Stop, 0, 0, 30),
          setpoint(Kind::Stop, 0, 0, 20)},
         {"stop @30"}},
        {"a client's zero waits apart from motion of its motor",
         {setpoint(Kind::Motor, 1, 0, 10), setpoint(Kind::Motor, 1, 200, 20),
          setpoint(Kind::Motor, 1, 0.5f, 30), setpoint(Kind::Motor, 1, 300, 40)},
         {"motor 1 0 @30", "motor 1 300 @40"}},
        {"omnidrive 0 waits apart from omnidrive",
         {setpoint(Kind::Velocity, 0, 0, 10), setpoint(Kind::Velocity, 0, 1, 5)},
         {"velocity 1 @5", "velocity 0 @10"}},
        {"drivecore's own zero waits apart from a client's motor 3",
         {setpoint(Kind::Motor, 3, 0, 10, CommandSource::Own), setpoint(Kind::Motor, 3, 500, 20)},
         {"motor 3 0 own @10", "motor 3 500 @20"}},
        {"ties in the order they came",
         {setpoint(Kind::Motor, 2, 100, 10), setpoint(Kind::Motor, 1, 100, 10)},
         {"motor 2 100 @10", "motor 1 100 @10"}},
        {"a motor held at 0 by its limit takes only zeros",
         {setpoint(Kind::Motor, 2, 500, 10), setpoint(Kind::Motor, 2, 600, 20)},
         {"motor 2 600 @20"},
         true},
        {"a command for no motor is not kept",
         {setpoint(Kind::Motor, 4, 100, 10), setpoint(Kind::Motor, -1, 100, 10)},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlSettings settings;
        if (c.motor2HeldAtZero)
            settings.maxRpm[2] = 0.0f;
        SetpointHandoff handoff;
        handoff.setSettings(settings);
        for (const SetpointCommand& command : c.pushed)
            handoff.push(command);
        EXPECT_EQ(taken(handoff), c.batch);
        EXPECT_TRUE(taken(handoff).empty()) << "a take empties the hand-off";
    }
}

// A client floods set-points (the attachment's channel, omnidrive, zeros or stops); the
// operator's stop comes in the middle of it. The control thread takes what waits while the flood
// goes on, or only once it is over (held up): the stop is taken, once, the flood's latest too,
// and never more than one command a key waits.
TEST(SetpointHandoff, AStopAmongAFloodIsTaken) {
    const struct {
        const char* name;
        SetpointCommand flood;
    } cases[] = {
        {"motor 3 at 500", setpoint(Kind::Motor, 3, 500, 0)},
        {"motor 3 at 0", setpoint(Kind::Motor, 3, 0, 0)},
        {"omnidrive", setpoint(Kind::Velocity, 0, 1, 0)},
        {"stops", setpoint(Kind::Stop, 0, 0, 0)},
    };
    constexpr int kFlood = 20000; // far more than a client sends between two ticks
    // The stop is sent after half the flood and before the rest of it.
    const DriveClock::time_point stopSent =
        kNow + milliseconds(kFlood / 2) + std::chrono::microseconds(500);
    const DriveClock::time_point floodEnd = kNow + milliseconds(kFlood - 1);
    for (const auto& c : cases) {
        for (const bool heldUp : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (heldUp ? ", taken once it is over" : ""));
            SetpointHandoff handoff;
            handoff.setSettings(ControlSettings{});
            std::atomic<bool> done{false};
            const auto flood = [&] {
                for (int i = 0; i < kFlood; ++i) {
                    SetpointCommand command = c.flood;
                    command.sent = kNow + milliseconds(i);
                    handoff.push(command);
                    if (i == kFlood / 2) {
                        SetpointCommand stop = setpoint(Kind::Stop, 0, 0, 0);
                        stop.sent = stopSent;
                        handoff.push(stop);
                    }
                }
                done = true;
            };
            std::thread client;
            if (heldUp)
                flood();
            else
                client = std::thread(flood);
            int stops = 0;
            int largest = 0;
            bool latest = false;
            SetpointHandoff::Batch batch;
            for (bool last = false; !last;) {
                last = done.load();
                if (!handoff.tryTake(&batch))
                    continue;
                largest = std::max(largest, batch.size());
                for (const SetpointCommand& command : batch) {
                    // A newer stop of the flood stands for the operator's.
                    stops += command.kind == Kind::Stop && command.sent >= stopSent;
                    latest = latest || command.sent == floodEnd;
                }
            }
            if (client.joinable())
                client.join();
            EXPECT_GE(stops, 1) << "the operator's stop was lost";
            if (c.flood.kind != Kind::Stop) {
                EXPECT_EQ(stops, 1);
            }
            EXPECT_TRUE(latest) << "the flood's last command was lost";
            EXPECT_LE(largest, SetpointHandoff::kKeys);
        }
    }
}

} // namespace
