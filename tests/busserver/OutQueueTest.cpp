#include "platform/busserver/OutQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using busserver::OutQueue;
using Policy = OutQueue::Policy;

namespace {

// Everything waiting, in the order it goes out; the queue is empty afterwards.
std::vector<std::string> drain(OutQueue& q) {
    std::vector<std::string> out;
    while (!q.empty()) {
        out.push_back(q.front().toStdString());
        q.pop();
    }
    EXPECT_EQ(q.bytes(), 0);
    EXPECT_EQ(q.size(), 0);
    return out;
}

qint64 cost(const std::vector<std::string>& frames) {
    qint64 bytes = 0;
    for (const std::string& f : frames)
        bytes += qint64(f.size()) + OutQueue::EntryOverhead;
    return bytes;
}

} // namespace

// A newer value of a state or set-point stream replaces its waiting one at once, however much
// room is left, so that a subscriber that fell behind gets the newest value next rather than a
// backlog of superseded ones; it goes to the back, so that the values of one topic keep their
// order whichever publisher sent them. Commands and events are never merged, whatever their topic.
TEST(OutQueue, ANewerValueOfAStateStreamReplacesItsWaitingOneAtOnceAtTheBack) {
    OutQueue q;
    EXPECT_FALSE(q.push("odo1", Policy::Latest, "odometry", 1));
    EXPECT_FALSE(q.push("relay1", Policy::Drop));
    EXPECT_FALSE(q.push("drive-a1", Policy::Latest, "omnidrive", 1));
    EXPECT_FALSE(q.push("drive-b1", Policy::Latest, "omnidrive", 2));
    EXPECT_TRUE(q.push("odo2", Policy::Latest, "odometry", 1));
    EXPECT_EQ(q.bytes(), cost({"relay1", "drive-a1", "drive-b1", "odo2"}));
    for (int i = 3; i <= 1000; ++i)
        EXPECT_TRUE(
            q.push(QByteArray("odo") + QByteArray::number(i), Policy::Latest, "odometry", 1));
    EXPECT_TRUE(q.push("drive-a2", Policy::Latest, "omnidrive", 1));
    EXPECT_FALSE(q.push("relay2", Policy::Drop));
    EXPECT_FALSE(q.push("relay3", Policy::Drop, "set_relay", 1));
    EXPECT_FALSE(q.push("relay4", Policy::Drop, "set_relay", 1));

    const std::vector<std::string> expected = {"relay1", "drive-b1", "odo1000", "drive-a2",
                                               "relay2", "relay3",   "relay4"};
    EXPECT_EQ(q.bytes(), cost(expected));
    EXPECT_EQ(drain(q), expected);

    // Once sent, a value is no longer waiting: the next one is queued, not merged.
    EXPECT_FALSE(q.push("odo1001", Policy::Latest, "odometry", 1));
    EXPECT_EQ(drain(q), std::vector<std::string>{"odo1001"});
}

TEST(OutQueue, TrimDropsTheOldestValuesButNeverSnapshotsNorTheNewestMessage) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Policy>> pushed;
        qint64 limit;
        int dropped;
        std::vector<std::string> left;
    };
    const std::string big(1000, 'x');
    const Case cases[] = {
        {"under the limit nothing goes",
         {{"a", Policy::Drop}, {"b", Policy::Latest}},
         1000,
         0,
         {"a", "b"}},
        {"oldest values first, snapshots stay where they are",
         {{"info1", Policy::Snapshot},
          {"a", Policy::Drop},
          {"b", Policy::Drop},
          {"c", Policy::Latest},
          {"d", Policy::Drop}},
         cost({"info1", "c", "d"}),
         2,
         {"info1", "c", "d"}},
        {"a newest message larger than the limit stays alone",
         {{"a", Policy::Drop}, {"b", Policy::Drop}, {big, Policy::Drop}},
         100,
         2,
         {big}},
        {"nothing but snapshots and the newest are left at a limit of zero",
         {{"a", Policy::Drop},
          {"info1", Policy::Snapshot},
          {"b", Policy::Latest},
          {"info2", Policy::Snapshot},
          {"c", Policy::Drop}},
         0,
         2,
         {"info1", "info2", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OutQueue q;
        int n = 0;
        for (const auto& [frame, policy] : c.pushed)
            q.push(QByteArray::fromStdString(frame), policy,
                   QString::number(n++) /* a stream of its own each */, 1);
        EXPECT_EQ(q.trim(c.limit), c.dropped);
        EXPECT_EQ(q.bytes(), cost(c.left));
        EXPECT_EQ(drain(q), c.left);
    }
}

// A subscriber set replaces the waiting one of its name (at the back, as it is the newest) and
// is not counted as a lost value; the set of another topic, or a value of the same name, is not
// touched.
TEST(OutQueue, ASnapshotReplacesOnlyTheWaitingSnapshotOfItsName) {
    OutQueue q;
    EXPECT_FALSE(q.push("drive info 1", Policy::Snapshot, "_infoomnidrive"));
    EXPECT_FALSE(q.push("odo info 1", Policy::Snapshot, "_infoodometry"));
    EXPECT_FALSE(q.push("value", Policy::Latest, "_infoomnidrive"));
    EXPECT_FALSE(q.push("drive info 2", Policy::Snapshot, "_infoomnidrive"));
    EXPECT_EQ(drain(q), (std::vector<std::string>{"odo info 1", "value", "drive info 2"}));
}

// A subscriber that never reads while a stream and commands flood it: the queue stays within
// its bound however long it goes on, and holds the newest of each.
TEST(OutQueue, ANeverReadingSubscriberStaysWithinItsBoundUnderAFlood) {
    OutQueue q;
    const qint64 limit = 4096;
    q.push("info", Policy::Snapshot, "_infoomnidrive");
    for (int i = 0; i < 200000; ++i) {
        q.push(QByteArray("drive") + QByteArray::number(i), Policy::Latest, "omnidrive", 7);
        if (i % 3 == 0)
            q.push(QByteArray("relay") + QByteArray::number(i), Policy::Drop);
        q.trim(limit);
        ASSERT_LE(q.bytes(), limit) << i;
    }
    // The stream takes one entry: the rest of the room holds the newest commands.
    const auto left = drain(q);
    ASSERT_GE(left.size(), 10u);
    EXPECT_EQ(left.front(), "info");
    EXPECT_EQ(left.back(), "drive199999");
    EXPECT_EQ(left[left.size() - 2], "relay199998");
    for (size_t i = 1; i + 1 < left.size(); ++i)
        EXPECT_EQ(left[i].rfind("relay", 0), 0u) << left[i];
}
