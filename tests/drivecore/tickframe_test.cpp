// What goes into a tick's frame, as the link plans it with a budget of one piece: the tick's own
// requests first, board requests behind them as far as the piece allows, the rest waiting by key;
// and the bound on the keys that wait.
#include "TickFrame.h"

#include "zel/serialport/SerialPort.h"
#include "zel/serialport/SerialPortImpl.h"
#include "zel/valdrimo3/serialio/Producer.h"
#include "zel/valdrimo3/serialio/utils.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using zel::valdrimo3::serialio::Producer;
using zel::valdrimo3::serialio::TagKey;

// A line that takes every write and keeps the frames, one write each.
class Line : public zel::serialport::SerialPortImpl {
public:
    std::vector<QByteArray> writes;

    void open(zel::serialport::Port, unsigned int, unsigned int) override {}
    void open(const std::string&, unsigned int, unsigned int) override {}
    zel::serialport::Port port() const override { return zel::serialport::NoPort; }
    bool isOpen() const override { return true; }
    void close() override {}
    void setSpeed(unsigned int) override {}
    unsigned int speed() const override { return 115200; }
    void setReadTimeout(unsigned int) override {}
    int read(unsigned char*, unsigned int) override { return 0; }
    int write(const unsigned char* buffer, unsigned int length) override {
        writes.emplace_back(reinterpret_cast<const char*>(buffer), int(length));
        return int(length);
    }
    void flush() override {}
    void setDTR() override {}
    void clearDTR() override {}
};

struct Request {
    TagKey key;
    QByteArray bytes;
};

Request request(TagKey key, std::vector<unsigned char> payload) {
    QByteArray bytes;
    bytes.append(char(key.id));
    bytes.append(char(payload.size()));
    for (unsigned char b : payload)
        bytes.append(char(b));
    return {key, bytes};
}

Producer::Queued put(Producer& p, const Request& r, Producer::Lane lane = Producer::Lane::Next) {
    return p.queue(r.key, r.bytes.constData(), r.bytes.size(), lane);
}

// The link's own frame for a body, as it goes on the line.
int linkFrameSize(const QByteArray& body) {
    return zel::valdrimo3::serialio::makeFrame(body).size();
}

struct PlannedLink {
    Line* line = new Line;
    zel::serialport::SerialPort port{line};
    Producer producer{&port, nullptr};
    PlannedLink() { producer.setLineBudget(Producer::PieceSize); }
    // Sends a frame: the frame written.
    QByteArray send() {
        const std::size_t before = line->writes.size();
        EXPECT_FALSE(producer.send());
        EXPECT_EQ(line->writes.size(), before + 1) << "one frame, one write";
        return line->writes.back();
    }
};

// The body of a frame, unescaped: the requests it carries.
QByteArray bodyOf(const QByteArray& frame) {
    QByteArray bytes;
    for (int i = 1; i < frame.size(); ++i) {
        const auto b = static_cast<unsigned char>(frame[i]);
        bytes.append(b == 0x55 ? char(static_cast<unsigned char>(frame[++i]) ^ 0x20) : char(b));
    }
    return bytes.mid(2, bytes.size() - 4);
}

TEST(TickFrame, LineSizeIsTheSizeOfTheLinksFrame) {
    const struct {
        const char* name;
        QByteArray body;
    } cases[] = {
        {"empty body", QByteArray()},
        {"a request without payload", QByteArray("\x01\x00", 2)},
        {"head and escape bytes in the body", QByteArray("\x0a\x03\xaa\x55\x00", 5)},
        {"a length byte that is escaped", QByteArray("\x01\x53", 2) + QByteArray(0x53, '\x01')},
        {"a checksum low byte that is escaped",
         QByteArray("\x01\x00", 2) + QByteArray("\x01\xa6", 2)},
        {"a checksum high byte that is escaped",
         QByteArray("\x07\x54", 2) + QByteArray(0x54, '\xff')},
        {"every body byte escaped", QByteArray("\x0a\x3a", 2) + QByteArray(58, '\xaa')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Producer producer(nullptr, nullptr);
        if (!c.body.isEmpty())
            producer.queue(TagKey(c.body[0]), c.body.constData(), c.body.size());
        EXPECT_EQ(producer.lineSize(), linkFrameSize(c.body));
        EXPECT_EQ(producer.lineSize(), producer.produce().size());
    }
    // And for queues of any requests, escape bytes frequent, with and without a budget.
    std::mt19937 random(52);
    const unsigned char often[] = {0xaa, 0x55, 0x00, 0xff};
    for (int round = 0; round < 1000; ++round) {
        Producer producer(nullptr, nullptr);
        producer.setLineBudget(round % 2 == 0 ? Producer::PieceSize : 0);
        for (int n = int(random() % 12); n > 0; --n) {
            std::vector<unsigned char> payload(random() % 30);
            for (unsigned char& byte : payload)
                byte = random() % 3 == 0 ? often[random() % 4] : random() % 256;
            const Request r = request(TagKey::selector(6, int(random() % 8)), payload);
            put(producer, r, random() % 2 ? Producer::Lane::First : Producer::Lane::Next);
        }
        const QByteArray frame = producer.produce();
        ASSERT_EQ(producer.lineSize(), frame.size()) << frame.toHex().toStdString();
        if (round % 2 == 0) {
            ASSERT_LE(frame.size(), Producer::PieceSize);
        }
    }
}

// A client asks for every board request there is, 50 times a second, each time with other bytes
// (head and escape bytes among them): every frame still fits one piece with the tick's own
// requests in it, first; each key goes out within a few ticks, and with its latest content.
TEST(TickFrame, AFloodOfBoardRequestsNeverPushesTheTicksOwnOutOrAFramePastOnePiece) {
    struct Kind {
        TagKey key;
        int payload;
    };
    // PID gains x4, reset position x4, charger clear x3, hot-swap, motor debug, outputs, relays,
    // emergency bumper: their keys and payload sizes.
    std::vector<Kind> kinds;
    for (int motor = 0; motor < 4; ++motor) {
        kinds.push_back({TagKey::selector(6, motor), 13});
        kinds.push_back({TagKey::selector(5, motor), 5});
    }
    for (int charger = 0; charger < 3; ++charger)
        kinds.push_back({TagKey::selector(81, charger), 1});
    kinds.insert(kinds.end(), {{TagKey(98), 0},
                               {TagKey::selector(101, 0), 1},
                               {TagKey(7), 1},
                               {TagKey(8), 1},
                               {TagKey(34), 1}});

    // A request's payload: its selector (which tells the keys of an id apart in a frame), then
    // the tick's fill.
    const auto requestOf = [](const Kind& k, unsigned char fill) {
        std::vector<unsigned char> payload(k.payload, fill);
        if (k.payload > 0)
            payload[0] = static_cast<unsigned char>(k.key.field);
        return request(k.key, payload);
    };
    PlannedLink link;
    std::map<int, int> lastSent; // kind -> tick
    for (int tick = 0; tick < 50; ++tick) {
        SCOPED_TRACE("tick " + std::to_string(tick));
        const unsigned char fill = tick % 3 == 0 ? 0x55 : tick % 3 == 1 ? 0xaa : 0x11;
        for (const Kind& k : kinds)
            EXPECT_NE(put(link.producer, requestOf(k, fill)), Producer::Queued::Refused);
        // Set-points of three wheels (escaped bytes too), then the readings.
        QByteArray own;
        for (int motor = 0; motor < 3; ++motor) {
            const Request r =
                request(TagKey::selector(9, motor), {static_cast<unsigned char>(motor), fill, 0});
            put(link.producer, r, Producer::Lane::First);
            own += r.bytes;
        }
        for (int id : {30, 31, 32, 33, 35}) {
            const Request r = request(TagKey(id), {});
            put(link.producer, r, Producer::Lane::First);
            own += r.bytes;
        }
        const int planned = link.producer.lineSize();
        const QByteArray frame = link.send();
        EXPECT_EQ(frame.size(), planned);
        EXPECT_LE(frame.size(), Producer::PieceSize);
        const QByteArray body = bodyOf(frame);
        ASSERT_TRUE(body.startsWith(own)) << "the tick's own requests first";
        int taken = 0;
        for (int at = own.size(); at + 1 < body.size();
             at += 2 + static_cast<unsigned char>(body[at + 1]), ++taken) {
            const QByteArray tag = body.mid(at, 2 + static_cast<unsigned char>(body[at + 1]));
            for (int k = 0; k < int(kinds.size()); ++k) {
                const Request r = requestOf(kinds[k], fill);
                if (tag[0] == r.bytes[0] && (r.bytes.size() < 3 || tag[2] == r.bytes[2])) {
                    EXPECT_EQ(tag, r.bytes) << "not the latest content of kind " << k;
                    lastSent[k] = tick;
                }
            }
        }
        EXPECT_GT(taken, 0);
    }
    for (int k = 0; k < int(kinds.size()); ++k)
        EXPECT_GE(lastSent[k], 50 - 4) << "kind " << k << " waits for ever";
}

TEST(TickFrame, WaitingRequestsKeepTheirKeysOrderAndTheLatestContent) {
    PlannedLink link;
    const Request a1 = request(TagKey::selector(6, 0), std::vector<unsigned char>(13, 1));
    const Request b = request(TagKey::selector(6, 1), std::vector<unsigned char>(13, 2));
    const Request a2 = request(TagKey::selector(6, 0), std::vector<unsigned char>(13, 3));
    const Request small = request(TagKey(7), {4});
    EXPECT_EQ(put(link.producer, a1), Producer::Queued::Added);
    EXPECT_EQ(put(link.producer, b), Producer::Queued::Added);
    EXPECT_EQ(put(link.producer, a2), Producer::Queued::Replaced);
    EXPECT_EQ(put(link.producer, small), Producer::Queued::Added);

    // Room for one of the 15-byte requests: the key that came first, with its latest content;
    // the small one that would fit too waits its turn behind the one that does not.
    const Request big = request(TagKey(40), std::vector<unsigned char>(128 - 5 - 2 - 15 - 10, 0));
    put(link.producer, big, Producer::Lane::First);
    EXPECT_EQ(bodyOf(link.send()), big.bytes + a2.bytes);
    EXPECT_EQ(link.producer.keys(), 2);
    EXPECT_TRUE(link.producer.isQueued(b.key));
    EXPECT_FALSE(link.producer.isQueued(a1.key));

    EXPECT_EQ(bodyOf(link.send()), b.bytes + small.bytes);
    EXPECT_TRUE(link.producer.isEmpty());
}

// The tick's own request under a waiting request's key (the mecanum drive's controller gains of
// the fourth motor) is the later one: it takes the waiting one's bytes and goes first.
TEST(TickFrame, TheTicksOwnRequestSupersedesAWaitingOneOfItsKey) {
    PlannedLink link;
    const Request waiting3 = request(TagKey::selector(6, 3), std::vector<unsigned char>(13, 9));
    const Request waiting2 = request(TagKey::selector(6, 2), std::vector<unsigned char>(13, 9));
    const Request own3 = request(TagKey::selector(6, 3), std::vector<unsigned char>(13, 0));
    put(link.producer, waiting3);
    put(link.producer, waiting2);
    EXPECT_EQ(put(link.producer, own3, Producer::Lane::First), Producer::Queued::Replaced);
    EXPECT_EQ(bodyOf(link.send()), own3.bytes + waiting2.bytes);
}

// A request that no frame of one piece can carry is refused rather than left to block the queue;
// without a budget (the link's users elsewhere) the same request is queued.
TEST(TickFrame, ARequestNoPieceCanCarryIsRefused) {
    PlannedLink link;
    const Request huge = request(TagKey(40), std::vector<unsigned char>(130, 0));
    EXPECT_EQ(put(link.producer, huge), Producer::Queued::Refused);
    EXPECT_TRUE(link.producer.isEmpty());
    Producer unplanned(nullptr, nullptr);
    EXPECT_EQ(put(unplanned, huge), Producer::Queued::Added);
}

// The bound guards against a client that asks under ever new keys; drivecore's own requests
// have room beyond it, and a key that waits already is never refused.
TEST(TickFrame, TheBoundOnWaitingKeysDropsAndCounts) {
    const struct {
        const char* name;
        bool queued;         // the key waits already
        std::size_t waiting; // keys waiting, own ones included
        bool own;            // the request is drivecore's own
        bool admitted;
    } cases[] = {
        {"a client's new key below the bound", false, TickFrame::kMaxWaiting - 1, false, true},
        {"a client's new key at the bound", false, TickFrame::kMaxWaiting, false, false},
        {"a client's waiting key at the bound", true, TickFrame::kMaxWaiting, false, true},
        {"drivecore's own new key at the bound", false, TickFrame::kMaxWaiting, true, true},
        {"drivecore's own new key past its room", false,
         TickFrame::kMaxWaiting + TickFrame::kOwnRoom, true, false},
        {"drivecore's own waiting key past its room", true,
         TickFrame::kMaxWaiting + TickFrame::kOwnRoom, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TickFrame frame;
        EXPECT_EQ(frame.admit(c.queued, c.waiting, c.own), c.admitted);
        EXPECT_EQ(frame.dropped(), c.admitted ? 0u : 1u);
    }
}

// One record a burst, with its count: the burst ends once a second of ticks passed without a drop.
TEST(TickFrame, DropsAreReportedOnceABurstWithTheirCount) {
    TickFrame frame;
    EXPECT_EQ(frame.endTick(), 0u);
    for (int tick = 0; tick < 3 * TickFrame::kQuietTicks; ++tick) {
        for (int i = 0; i < 5; ++i)
            frame.admit(false, TickFrame::kMaxWaiting, false);
        ASSERT_EQ(frame.endTick(), 0u) << "not while it lasts";
    }
    frame.drop(); // the link refused one
    std::size_t said = 0;
    int records = 0;
    for (int tick = 0; tick < 3 * TickFrame::kQuietTicks; ++tick) {
        if (const std::size_t n = frame.endTick()) {
            said = n;
            ++records;
            EXPECT_EQ(tick, TickFrame::kQuietTicks - 1);
        }
    }
    EXPECT_EQ(records, 1);
    EXPECT_EQ(said, std::size_t(15 * TickFrame::kQuietTicks + 1));
    EXPECT_EQ(frame.dropped(), said);
    // The next burst is said again, with its own count.
    frame.drop();
    for (int tick = 0; tick < TickFrame::kQuietTicks - 1; ++tick)
        ASSERT_EQ(frame.endTick(), 0u);
    EXPECT_EQ(frame.endTick(), 1u);
}

} // namespace
