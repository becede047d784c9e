// The judgement of a reply's reader (ReaderPace.h) as a table: readers as their server's watch
// sees them, a look every 100 ms at the bytes taken in all, and when each is closed, if ever.

#include "ReaderPace.h"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using pace::Clock;

constexpr double kKiB = 1024;
constexpr auto kLook = 100ms;
constexpr auto kGrace = 10s;

// The bytes a reader has taken in all by a time, in seconds from its reply's start.
using Taken = std::function<double(double)>;

Taken steady(double rate) {
    return [rate](double t) { return rate * t; };
}

// A reader at rate whose kernel acknowledges in steps of the sizes given, over and over (a
// default receive buffer reopens its window so): each step comes once the reader has read it.
Taken steps(double rate, std::vector<double> sizes) {
    return [rate, sizes](double t) {
        double taken = 0;
        for (std::size_t i = 0;; ++i) {
            const double next = taken + sizes[i % sizes.size()];
            if (next > rate * t)
                return taken;
            taken = next;
        }
    };
}

// Bursts at rate for on seconds, then nothing for off seconds, over and over.
Taken bursts(double rate, double on, double off) {
    return [=](double t) {
        const double period = on + off;
        const double whole = std::floor(t / period);
        return rate * (whole * on + std::min(on, t - whole * period));
    };
}

// first until then seconds, after that second (its bytes on top of first's by then).
Taken then(Taken first, double at, Taken second) {
    return [=](double t) { return t <= at ? first(t) : first(at) + second(t - at); };
}

// Takes after the gaps (seconds), of the sizes (bytes), one after another from the start.
Taken takesOf(std::vector<std::pair<double, double>> takes) {
    return [takes](double t) {
        double at = 0, taken = 0;
        for (const auto& [gap, size] : takes) {
            at += gap;
            if (at > t)
                break;
            taken += size;
        }
        return taken;
    };
}

// When the watch closes the reader (seconds from the start), if it does within until seconds:
// each look sees what the reader took since the last; takes after the grace are on record.
std::optional<double> closedAt(const Taken& taken, double until, const pace::Limits& limits) {
    const Clock::time_point start{};
    pace::Takes takes;
    Clock::time_point lastTaken = start;
    std::uint64_t seen = 0;
    for (auto since = kLook; since <= std::chrono::duration<double>(until); since += kLook) {
        const Clock::time_point at = start + since;
        const auto bytes = std::uint64_t(taken(std::chrono::duration<double>(since).count()));
        if (bytes > seen) {
            seen = bytes;
            lastTaken = at;
            if (since >= kGrace)
                pace::takeNoted(takes, {at, bytes}, limits);
        }
        if (pace::tooSlow(takes, lastTaken, at, limits))
            return std::chrono::duration<double>(since).count();
    }
    return std::nullopt;
}

} // namespace

// The defaults: 16 KiB/s over a window of 10 s, nothing taken for 10 s. Readers above the rate
// with a default receive buffer were cut after 22-46 s: their kernel acknowledges 60-126 KiB at a
// time every 3-6 s, and a fixed window of 10 s saw 9-12 KiB/s of a reader at 20. Readers below it
// on average, steadily or in any pattern of bursts and pauses, are closed within a window or two
// of the grace; what a reader took during the grace is no credit.
TEST(ReaderPace, AReaderIsJudgedFromTakeToTake) {
    const pace::Limits limits; // the server's defaults
    const std::vector<double> kernelSteps = {60 * kKiB, 126 * kKiB, 90 * kKiB, 64 * kKiB};
    struct Case {
        const char* what;
        Taken taken;
        std::optional<double> closedBy; // seconds; none: never closed in 300 s
        double notBefore = 0;           // and not closed before this
    };
    const Case cases[] = {
        {"steady at 17 KiB/s", steady(17 * kKiB), {}},
        {"in kernel steps at 17 KiB/s", steps(17 * kKiB, kernelSteps), {}},
        {"in kernel steps at 18 KiB/s", steps(18 * kKiB, kernelSteps), {}},
        {"in kernel steps at 20 KiB/s", steps(20 * kKiB, kernelSteps), {}},
        {"in kernel steps at 24 KiB/s", steps(24 * kKiB, kernelSteps), {}},
        {"126 KiB steps at 17 KiB/s (7.4 s apart)", steps(17 * kKiB, {126 * kKiB}), {}},
        {"at 32 KiB/s for 2 s, silent for 1 s (21.3 KiB/s)", bursts(32 * kKiB, 2, 1), {}},
        {"as fast as it can for 9 s, silent for 9.5 s", bursts(2048 * kKiB, 9, 9.5), {}},
        {"steady at 15 KiB/s", steady(15 * kKiB), 21.0, 20.0},
        {"in kernel steps at 15 KiB/s", steps(15 * kKiB, kernelSteps), 40.0},
        {"126 KiB steps at 14 KiB/s (9 s apart)", steps(14 * kKiB, {126 * kKiB}), 40.0},
        {"at 40 KiB/s for 3 s, silent for 6 s (13.3 KiB/s)", bursts(40 * kKiB, 3, 6), 40.0},
        {"at 64 KiB/s for 1 s, silent for 9.5 s (6.1 KiB/s)", bursts(64 * kKiB, 1, 9.5), 40.0},
        {"at 20 KiB/s for 7 s, silent for 2 s (15.6 KiB/s)", bursts(20 * kKiB, 7, 2), 60.0},
        {"at 64 KiB/s through the grace, then at 8 KiB/s",
         then(steady(64 * kKiB), 10, steady(8 * kKiB)), 21.0},
        {"at 64 KiB/s for a minute, then at 8 KiB/s", then(steady(64 * kKiB), 60, steady(8 * kKiB)),
         71.0, 60.0},
        {"at 64 KiB/s for 20 s, then nothing", then(steady(64 * kKiB), 20, steady(0)), 30.1, 29.9},
        {"nothing at all", steady(0), 10.1, 9.9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<double> closed = closedAt(c.taken, 300, limits);
        ASSERT_EQ(closed.has_value(), c.closedBy.has_value()) << closed.value_or(-1);
        if (closed) {
            EXPECT_LE(*closed, *c.closedBy);
            EXPECT_GE(*closed, c.notBefore);
        }
    }
}

// Without a minimum rate only the send time-out holds; a window shorter than the reader's steps
// still judges from take to take, never the time a step has yet to come.
TEST(ReaderPace, TheBoundsItIsGiven) {
    pace::Limits none;
    none.minRate = 0;
    EXPECT_FALSE(closedAt(steady(1), 300, none).has_value());
    EXPECT_TRUE(closedAt(then(steady(64 * kKiB), 20, steady(0)), 300, none).has_value());

    pace::Limits shortWindow;
    shortWindow.window = 2s;
    EXPECT_FALSE(closedAt(steps(17 * kKiB, {126 * kKiB}), 300, shortWindow).has_value());
    EXPECT_TRUE(closedAt(steps(15 * kKiB, {126 * kKiB}), 300, shortWindow).has_value());
}

// A reader at the minimum rate and a little more is never cut, whatever steps its kernel
// acknowledges in (each 16-160 KiB, so never silent for the send time-out); any reader below it
// on average is closed, whatever its takes' sizes and gaps.
RC_GTEST_PROP(ReaderPace, NoStepsFoolTheJudgement, ()) {
    const pace::Limits limits;
    const double rate = *rc::gen::inRange(17, 64) * kKiB;
    std::vector<double> sizes;
    for (int i = 0; i < 40; ++i)
        sizes.push_back(*rc::gen::inRange(16, 161) * kKiB);
    const auto closed = closedAt(steps(rate, sizes), 120, limits);
    RC_ASSERT(!closed.has_value());

    // Takes up to 9.9 s apart, scaled to 14 KiB/s on average over the time after the grace.
    std::vector<std::pair<double, double>> takes;
    double at = 0, after = 0;
    while (at < 300) {
        const double gap = *rc::gen::inRange(1, 100) / 10.0;
        const double size = *rc::gen::inRange(0, 1000);
        takes.emplace_back(gap, size);
        at += gap;
        after += at > 10 ? size : 0;
    }
    const double scale = after > 0 ? 14 * kKiB * (at - 10) / after : 0;
    for (auto& take : takes)
        take.second *= scale;
    RC_ASSERT(closedAt(takesOf(takes), 300, limits).has_value());
}
