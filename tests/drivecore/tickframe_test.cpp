// What goes into a tick's frame: the tick's own requests first, board requests behind them as far
// as one piece of the link allows, the rest waiting by key.
#include "TickFrame.h"

#include "zel/valdrimo3/serialio/utils.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Frame = TickFrame<int>;

FrameRequest request(int id, int selector, std::vector<unsigned char> payload) {
    FrameRequest r;
    r.id = id;
    r.selector = selector;
    r.bytes[0] = static_cast<unsigned char>(id);
    r.bytes[1] = static_cast<unsigned char>(payload.size());
    std::copy(payload.begin(), payload.end(), r.bytes + 2);
    r.size = 2 + int(payload.size());
    return r;
}

QByteArray bytesOf(const FrameRequest& r) {
    return QByteArray(reinterpret_cast<const char*>(r.bytes), r.size);
}

// The link's own frame for a body, as it goes on the line.
int linkFrameSize(const QByteArray& body) {
    return zel::valdrimo3::serialio::makeFrame(body).size();
}

TEST(TickFrame, LineSizeIsTheSizeOfTheLinksFrame) {
    const struct {
        const char* name;
        QByteArray body;
    } cases[] = {
        {"empty body", QByteArray()},
        {"a request without payload", QByteArray("\x01\x00", 2)},
        {"head and escape bytes in the body", QByteArray("\x0a\x03\xaa\x55\x00", 5)},
        {"a length byte that is escaped", QByteArray(0x55, '\x01')},
        {"a checksum low byte that is escaped", QByteArray("\x01\xa8", 2)}, // 0xff55
        {"a checksum high byte that is escaped", QByteArray(86, '\xff')},   // 0xaa00
        {"every body byte escaped", QByteArray(60, '\xaa')},
        {"more than 255 bytes", QByteArray(300, '\x07')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BodyBytes b = BodyBytes::of(
            reinterpret_cast<const unsigned char*>(c.body.constData()), c.body.size());
        EXPECT_EQ(lineSize(b), linkFrameSize(c.body));
    }
    // And for bodies of any bytes, escape bytes frequent.
    std::mt19937 random(52);
    const unsigned char often[] = {0xaa, 0x55, 0x00, 0xff};
    for (int round = 0; round < 2000; ++round) {
        QByteArray body(int(random() % 140), '\0');
        for (char& byte : body)
            byte = char(random() % 3 == 0 ? often[random() % 4] : random() % 256);
        const BodyBytes b =
            BodyBytes::of(reinterpret_cast<const unsigned char*>(body.constData()), body.size());
        ASSERT_EQ(lineSize(b), linkFrameSize(body)) << body.toHex().toStdString();
    }
}

// A client asks for every board request there is, 50 times a second, each time with other bytes
// (head and escape bytes among them): every frame still fits one piece with the tick's own
// requests in it, each key goes out within a few ticks, and with its latest content.
TEST(TickFrame, AFloodOfBoardRequestsNeverPushesTheTicksOwnOutOrAFramePastOnePiece) {
    struct Kind {
        int id;
        int selector;
        int payload;
    };
    // PID gains x4, reset position x4, charger clear x3, hot-swap, motor debug, outputs, relays,
    // emergency bumper: their ids, keys and payload sizes.
    std::vector<Kind> kinds;
    for (int motor = 0; motor < 4; ++motor) {
        kinds.push_back({6, motor, 13});
        kinds.push_back({5, motor, 5});
    }
    for (int charger = 0; charger < 3; ++charger)
        kinds.push_back({81, charger, 1});
    kinds.insert(kinds.end(), {{98, -1, 0}, {101, 0, 1}, {7, -1, 1}, {8, -1, 1}, {34, -1, 1}});

    Frame frame;
    std::map<int, int> lastSent; // kind -> tick
    for (int tick = 0; tick < 50; ++tick) {
        SCOPED_TRACE("tick " + std::to_string(tick));
        frame.begin();
        const unsigned char fill = tick % 3 == 0 ? 0x55 : tick % 3 == 1 ? 0xaa : 0x11;
        std::vector<FrameRequest> sent;
        for (int k = 0; k < int(kinds.size()); ++k) {
            const FrameRequest r = request(kinds[k].id, kinds[k].selector,
                                           std::vector<unsigned char>(kinds[k].payload, fill));
            EXPECT_NE(frame.hold(r, k * 1000 + tick, false), Frame::Hold::Dropped);
        }
        // Set-points of three wheels (escaped bytes too), then the readings.
        QByteArray body;
        for (int motor = 0; motor < 3; ++motor) {
            const FrameRequest r = request(9, motor, {static_cast<unsigned char>(motor), fill, 0});
            frame.put(r);
            body += bytesOf(r);
        }
        for (int id : {30, 31, 32, 33, 35}) {
            const FrameRequest r = request(id, -1, {});
            frame.put(r);
            body += bytesOf(r);
        }
        const int taken = frame.take([&](int item) {
            const Kind& k = kinds[item / 1000];
            EXPECT_EQ(item % 1000, tick) << "not the latest content of its key";
            body += bytesOf(request(k.id, k.selector, std::vector<unsigned char>(k.payload, fill)));
            lastSent[item / 1000] = tick;
        });
        EXPECT_GT(taken, 0);
        EXPECT_EQ(frame.lineSize(), linkFrameSize(body));
        EXPECT_LE(linkFrameSize(body), Frame::kPieceSize);
    }
    EXPECT_EQ(frame.dropped(), 0u);
    for (int k = 0; k < int(kinds.size()); ++k)
        EXPECT_GE(lastSent[k], 50 - 4) << "kind " << k << " waits for ever";
}

TEST(TickFrame, WaitingRequestsKeepTheLinksQueueOrder) {
    Frame frame;
    const FrameRequest a1 = request(6, 0, std::vector<unsigned char>(13, 1));
    const FrameRequest b = request(6, 1, std::vector<unsigned char>(13, 2));
    const FrameRequest a2 = request(6, 0, std::vector<unsigned char>(13, 3));
    const FrameRequest small = request(7, -1, {4});
    EXPECT_EQ(frame.hold(a1, 1, false), Frame::Hold::Waiting);
    EXPECT_EQ(frame.hold(b, 2, false), Frame::Hold::Waiting);
    EXPECT_EQ(frame.hold(a2, 3, false), Frame::Hold::Replaced);
    EXPECT_EQ(frame.hold(small, 4, false), Frame::Hold::Waiting);

    // Room for one of the 15-byte requests: the key that came first, with its latest content;
    // the small one that would fit too waits its turn behind the one that does not.
    frame.begin();
    frame.put(request(40, -1, std::vector<unsigned char>(128 - 5 - 2 - 15 - 10, 0)));
    std::vector<int> sent;
    frame.take([&](int item) { sent.push_back(item); });
    EXPECT_EQ(sent, std::vector<int>({3}));
    EXPECT_LE(frame.lineSize(), Frame::kPieceSize);

    // Nothing fits: nothing is taken, nothing lost.
    frame.begin();
    frame.put(request(40, -1, std::vector<unsigned char>(130, 0)));
    sent.clear();
    EXPECT_EQ(frame.take([&](int item) { sent.push_back(item); }), 0);
    EXPECT_EQ(frame.waiting(), 2u);

    frame.begin();
    frame.take([&](int item) { sent.push_back(item); });
    EXPECT_EQ(sent, std::vector<int>({2, 4}));
    EXPECT_EQ(frame.waiting(), 0u);
}

// The tick's own request under a waiting request's key (the mecanum drive's controller gains of
// the fourth motor) is the later one: the waiting one is dropped, as the link would replace it.
TEST(TickFrame, TheTicksOwnRequestSupersedesAWaitingOneOfItsKey) {
    Frame frame;
    frame.hold(request(6, 3, std::vector<unsigned char>(13, 9)), 1, false);
    frame.hold(request(6, 2, std::vector<unsigned char>(13, 9)), 2, false);
    frame.begin();
    frame.put(request(6, 3, std::vector<unsigned char>(13, 0)));
    std::vector<int> sent;
    frame.take([&](int item) { sent.push_back(item); });
    EXPECT_EQ(sent, std::vector<int>({2}));
    EXPECT_EQ(frame.dropped(), 0u);
}

// The bound guards against a client that asks under ever new keys; drivecore's own requests
// have room beyond it, and a key that waits already is never refused.
TEST(TickFrame, TheBoundOnWaitingKeysDropsAndCounts) {
    const struct {
        const char* name;
        std::size_t waiting; // client keys 0.. waiting already
        std::size_t own;     // own keys waiting already
        int selector;        // of the new request
        bool own_;           // the new request is drivecore's own
        int payload;
        Frame::Hold expected;
    } cases[] = {
        {"a client's new key below the bound", Frame::kMaxWaiting - 1, 0, 1000, false, 1,
         Frame::Hold::Waiting},
        {"a client's new key at the bound", Frame::kMaxWaiting, 0, 1000, false, 1,
         Frame::Hold::Dropped},
        {"a client's waiting key at the bound", Frame::kMaxWaiting, 0, 7, false, 1,
         Frame::Hold::Replaced},
        {"drivecore's own new key at the bound", Frame::kMaxWaiting, 0, 1000, true, 1,
         Frame::Hold::Waiting},
        {"drivecore's own new key past its room", Frame::kMaxWaiting, Frame::kOwnRoom, 1000, true,
         1, Frame::Hold::Dropped},
        {"a client's key once own requests took the room", Frame::kMaxWaiting - 2, 2, 1000, false,
         1, Frame::Hold::Dropped},
        {"a request no frame can carry", 0, 0, 1000, false, 130, Frame::Hold::Dropped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        for (std::size_t i = 0; i < c.waiting; ++i)
            frame.hold(request(101, int(i), {1}), 0, false);
        for (std::size_t i = 0; i < c.own; ++i)
            frame.hold(request(6, 2000 + int(i), {1}), 0, true);
        ASSERT_EQ(frame.dropped(), 0u);
        const Frame::Hold held = frame.hold(
            request(101, c.selector, std::vector<unsigned char>(c.payload, 1)), 1, c.own_);
        EXPECT_EQ(held, c.expected);
        EXPECT_EQ(frame.dropped(), c.expected == Frame::Hold::Dropped ? 1u : 0u);
    }
}

} // namespace
