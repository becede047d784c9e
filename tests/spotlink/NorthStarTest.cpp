// The mounting orientation: every pose leaves NorthStar turned by its code, the rest unchanged.

#include "NorthStar.h"

#include <gtest/gtest.h>

namespace {
struct Published {
    float x, y, theta;
    unsigned short r, spots, mag0, mag1;
    unsigned int sequence;
    int room;
};
} // namespace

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
