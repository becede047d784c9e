// The hand-off between the control thread and the main thread: bounded, in order, nothing lost
// below the bound, whichever side is the real-time one.
#include "Handoff.h"

#include <gtest/gtest.h>

#include <thread>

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

} // namespace
