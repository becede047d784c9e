// The mounting orientation: every pose leaves NorthStar turned by its code, the rest unchanged;
// and the tag-protocol driver that feeds it.

#include "NorthStar.h"
#include "NS2.h"
#include "qtkit.h"

#include "zel/nstar2/Com.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <cmath>
#include <vector>

namespace {
struct Published {
    float x, y, theta;
    unsigned short r, spots, mag0, mag1;
    unsigned int sequence;
    int room;
};
} // namespace

// Each case sets an orientation code and feeds the pose (1, 2). Code 1 turns it to (-2, 1), 2 to
// (-1, -2) and 3 to (2, -1). The out-of-range codes 5 and -1 leave it unturned, as 0 does, rather
// than keeping the default 1.
TEST(NorthStarOrientation, TurnTable) {
    struct {
        int orientation;
        float x, y;
    } cases[] = {{0, 1, 2}, {1, -2, 1}, {2, -1, -2}, {3, 2, -1}, {5, 1, 2}, {-1, 1, 2}};
    for (const auto& c : cases) {
        NorthStar northstar;
        EXPECT_EQ(northstar.orientation(), 1);
        northstar.setOrientation(c.orientation);
        std::vector<Published> out;
        QObject::connect(&northstar, &NorthStar::report,
                         [&](float x, float y, unsigned short r, float theta, unsigned short spots,
                             unsigned short mag0, unsigned short mag1, unsigned int sequence,
                             int room) {
                             out.push_back({x, y, theta, r, spots, mag0, mag1, sequence, room});
                         });
        // Only x and y may change; every other argument must reach the report signal as given.
        northstar.on_report(1.0f, 2.0f, 7, 0.5f, 2, 300, 310, 42, 4);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].x, c.x) << c.orientation;
        EXPECT_EQ(out[0].y, c.y) << c.orientation;
        EXPECT_EQ(out[0].theta, 0.5f);
        EXPECT_EQ(out[0].r, 7);
        EXPECT_EQ(out[0].spots, 2);
        EXPECT_EQ(out[0].mag0, 300);
        EXPECT_EQ(out[0].mag1, 310);
        EXPECT_EQ(out[0].sequence, 42u);
        EXPECT_EQ(out[0].room, 4);
    }
}

// The tag-protocol driver without a sensor: numbering, room and calibration settings, and the
// end of the event loop after eleven polls without a frame.
TEST(Ns2Driver, NumbersEveryReportAndKeepsOnlyUsableSettings) {
    NS2 ns2(nullptr);
    struct Out {
        unsigned int sequence;
        int room;
        unsigned short spots;
    };
    std::vector<Out> out;
    QObject::connect(&ns2, &NS2::ns2report,
                     [&](float, float, unsigned short, float, unsigned short spots, unsigned short,
                         unsigned short, unsigned int sequence, int room) {
                         out.push_back({sequence, room, spots});
                     });
    auto report = [&](std::vector<int> mags) {
        const std::vector<float> pos(mags.size(), 0.1f);
        const std::vector<int> ids(mags.size(), 3025);
        zel::nstar2::Report r;
        r.count = static_cast<int>(mags.size());
        r.id = ids.data();
        r.x = pos.data();
        r.y = pos.data();
        r.mag = mags.data();
        ns2.report(r);
    };

    // A room of 6 is refused and the previous 3 is kept, while 5 is taken.
    ns2.setRoom(6);
    EXPECT_EQ(ns2.room(), 3u);
    ns2.setRoom(5);
    EXPECT_EQ(ns2.room(), 5u);
    // Zero, negative, NaN and infinite calibrations each leave the value at 2.0; the later 1.5 is
    // taken.
    for (float bad : {0.0f, -1.0f, std::nanf(""), INFINITY}) {
        ns2.setCeilingCal(bad);
        EXPECT_EQ(ns2.ceilingCalibration(), 2.0f) << bad;
    }
    ns2.setCeilingCal(1.5f);
    EXPECT_EQ(ns2.ceilingCalibration(), 1.5f);

    // All four reports are numbered 1 to 4, pose or not. The first and third give a pair of two
    // spots, with rooms 4 and 3. The two-spot report of 199 and 10 and the empty one give no pose,
    // published as room 100 with zero spots.
    report({150, 90, 300, 310, 0, 0});
    report({199, 10});
    report({250, 250, 250, 250, 250, 250});
    report({});
    ASSERT_EQ(out.size(), 4u);
    const Out expected[] = {{1, 4, 2}, {2, 100, 0}, {3, 3, 2}, {4, 100, 0}};
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].sequence, expected[i].sequence) << i;
        EXPECT_EQ(out[i].room, expected[i].room) << i; // the pair, never the room setting
        EXPECT_EQ(out[i].spots, expected[i].spots) << i;
    }
}

TEST(Ns2Driver, EleventhFailedPollInARowEndsTheEventLoop) {
    QCoreApplication& app = testkit::application("ns2test");
    NS2 ns2(nullptr); // no link: every poll fails
    bool eleventh = false;
    // The ten polls run inside the event loop, so a quit they caused would take effect. The
    // eleventh is queued 200 ms later and runs only if the loop survived the tenth.
    QTimer::singleShot(0, [&] {
        for (int i = 0; i < 10; ++i) {
            ns2.on_timer_timeout();
        }
        EXPECT_EQ(ns2.failures(), 10u);
        // Had the tenth poll ended the loop, this one would never run.
        QTimer::singleShot(200, [&] {
            eleventh = true;
            ns2.on_timer_timeout();
        });
    });
    // A hung loop ends here with 99, so a missing exit on the eleventh poll fails the status check
    // instead of blocking the test.
    QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(app.exec(), 0);
    EXPECT_TRUE(eleventh);
}
