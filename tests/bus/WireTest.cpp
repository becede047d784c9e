#include "zel/rpc/Wire.h"

#include "chunkfeed.h"

#include <QDataStream>
#include <QVector>
#include <QtEndian>

#include <gtest/gtest.h>

#include <limits>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zel::rpc;
using namespace zel::rpc::wire;

namespace {

QByteArray frame(const QByteArray& body) {
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(body.size()), out.data());
    return out + body;
}

// Builds a body by hand with the same stream settings as the wire.
template <typename... Args> QByteArray body(quint8 kind, const Args&... args) {
    QByteArray b;
    QDataStream s(&b, QIODevice::WriteOnly);
    s.setVersion(QDataStream::Qt_5_15);
    s << kind;
    ((s << args), ...);
    return b;
}

const ClientInfo alice(QHostAddress("127.0.0.1"), 40001, QString::fromUtf8("älice"));
const ClientInfo bob(QHostAddress("::1"), 40002, "bob");

QByteArray stamped(const QString& topic, const QByteArray& payload, qint64 sent) {
    QByteArray f = encodePublish(topic, payload, sent);
    stampOnServerClock(f, 0);
    return f;
}

} // namespace

TEST(Wire, EveryKindSurvivesARoundTripEvenWhenFedByteByByte) {
    QByteArray big(240 * 1024, 'x');
    big[0] = '\0';
    const qint64 sent = 123456789012345;
    const QByteArray stream =
        encodeHello(QString::fromUtf8("drivecore ✓")) + encodeEnable("omnidrive", true) +
        encodeEnable("image0_info", false) + encodePublish("image0", big, sent) +
        encodePublish("display_clear", {}, -1) +
        encodeDeliver("omnidrive", alice, "abc", sent + 1) +
        encodeDeliver("log", ClientInfo(), "", 0) + encodeInfo("image0", {alice, bob}) +
        encodeInfo("scan0", {}) + encodeClockRequest(sent + 2) + encodeClock(sent + 2, 77) +
        stamped("omnidrive", "def", sent + 3);

    for (int chunk : testkit::FeedChunks) {
        SCOPED_TRACE(chunk);
        Reader r;
        const std::vector<Message> got =
            testkit::feedInChunks<Message>(r, stream, chunk, [](Reader& reader, Message& m) {
                return reader.next(m) == Reader::Result::Message;
            });
        EXPECT_FALSE(r.hasError()) << r.errorString().toStdString();
        EXPECT_EQ(r.buffered(), 0);
        ASSERT_EQ(got.size(), 12u);
        EXPECT_EQ(got[0].kind, Kind::Hello);
        EXPECT_EQ(got[0].name, QString::fromUtf8("drivecore ✓"));
        EXPECT_EQ(got[1].kind, Kind::Enable);
        EXPECT_EQ(got[1].topic, "omnidrive");
        EXPECT_TRUE(got[1].on);
        EXPECT_EQ(got[2].topic, "image0_info");
        EXPECT_FALSE(got[2].on);
        EXPECT_EQ(got[3].kind, Kind::Publish);
        EXPECT_EQ(got[3].payload, big);
        EXPECT_EQ(got[3].sent, sent);
        EXPECT_TRUE(got[4].payload.isEmpty());
        EXPECT_EQ(got[4].sent, -1);
        EXPECT_EQ(got[5].kind, Kind::Deliver);
        EXPECT_EQ(got[5].sender, alice);
        EXPECT_EQ(got[5].payload, "abc");
        EXPECT_EQ(got[5].sent, sent + 1);
        EXPECT_TRUE(got[6].sender.isNull());
        EXPECT_EQ(got[6].sent, 0);
        EXPECT_EQ(got[6].sender.port, -1);
        EXPECT_EQ(got[7].kind, Kind::Info);
        EXPECT_EQ(got[7].clients, (ClientInfoSet{alice, bob}));
        EXPECT_TRUE(got[8].clients.isEmpty());
        EXPECT_EQ(got[9].kind, Kind::Publish);
        EXPECT_EQ(got[9].topic, ClockTopic);
        EXPECT_EQ(got[9].sent, sent + 2);
        EXPECT_EQ(got[10].kind, Kind::Clock);
        EXPECT_EQ(got[10].sent, sent + 2);
        EXPECT_EQ(got[10].answered, 77);
        EXPECT_EQ(got[11].kind, Kind::Stamped);
        EXPECT_EQ(got[11].topic, "omnidrive");
        EXPECT_EQ(got[11].payload, "def");
        EXPECT_EQ(got[11].sent, sent + 3);
    }
}

// Values are encoded without QDataStream and passed on by the server without being decoded:
// the bytes must be those of the stream encoding all the same, and the senders and send times
// of a run of values must each be their own.
TEST(Wire, ValuesKeepTheStreamEncodingThroughTheServersPassThrough) {
    QByteArray image(240 * 1024, '\0');
    image[7] = 'j';
    const struct {
        QString topic;
        QByteArray payload;
    } values[] = {
        {"omnidrive", QByteArray("\x3f\x80\0\0", 4)},
        {"display_clear", QByteArray()},
        {"log", QByteArray("")},
        {QString::fromUtf8("tópic ☃"), image},
    };
    QByteArray stream;
    std::vector<ClientInfo> senders;
    std::vector<qint64> times;
    qint64 sent = 1000;
    for (const auto& v : values) {
        SCOPED_TRACE(v.topic.toStdString());
        const QByteArray publish = encodePublish(v.topic, v.payload, ++sent);
        EXPECT_EQ(publish, frame(body(3, v.topic, sent, v.payload)));
        // Built in place, as the generated publishers do.
        QByteArray inPlace = beginPublish(v.topic, v.payload.size(), sent);
        const int at = inPlace.size();
        inPlace += v.payload;
        endPublish(inPlace, at);
        if (!v.payload.isNull()) {
            EXPECT_EQ(inPlace, publish);
        }
        PublishView view;
        ASSERT_TRUE(
            splitPublish(publish.constData() + HeaderSize, publish.size() - HeaderSize, view));
        EXPECT_EQ(view.topic, v.topic);
        EXPECT_EQ(view.sent, sent);
        for (const ClientInfo& sender : {alice, bob, ClientInfo()}) {
            // The server passes the stamp on or puts its own in.
            const qint64 passed = sender == alice ? sent : sent * 7;
            const QByteArray deliver = deliverFromPublish(view, encodeSender(sender), passed);
            EXPECT_EQ(deliver, encodeDeliver(v.topic, sender, v.payload, passed));
            EXPECT_EQ(deliver, frame(body(11, v.topic, sender, passed, v.payload)));
            stream += deliver;
            senders.push_back(sender);
            times.push_back(passed);
        }
    }
    Reader r;
    const std::vector<Message> got =
        testkit::feedInChunks<Message>(r, stream, 0, [](Reader& reader, Message& m) {
            return reader.next(m) == Reader::Result::Message;
        });
    ASSERT_EQ(got.size(), senders.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].sender, senders[i]) << i;
        EXPECT_EQ(got[i].sent, times[i]) << i;
        EXPECT_EQ(got[i].payload.isNull(), values[i / 3].payload.isNull()) << i;
        EXPECT_EQ(got[i].payload, values[i / 3].payload) << i;
    }
}

TEST(Wire, BadInputIsAnErrorThatSticks) {
    QByteArray oversized(4, '\0');
    qToBigEndian<quint32>(MaxBodySize + 1, oversized.data());
    QByteArray oddString = body(1, quint32(3));
    oddString.append("abc");

    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"length over the limit", oversized},
        {"length 0xffffffff", QByteArray(4, '\xff')},
        {"empty body", frame({})},
        {"unknown kind", frame(body(4, QString("x")))},
        {"kind 13", frame(body(13))},
        {"trailing byte", frame(body(1, QString("a")) + 'z')},
        {"body shorter than its fields", frame(body(2, QString("omnidrive")))},
        {"string length past the body", frame(body(1, quint32(1000)))},
        {"odd string length", frame(oddString)},
        {"flag neither 0 nor 1", frame(body(2, QString("t"), quint8(2)))},
        {"sender address that is no address",
         frame(body(11, QString("t"), QString("not-an-address"), qint32(1), QString("n"), qint64(1),
                    QByteArray("p")))},
        {"publish without its send time", frame(body(3, QString("t"), QByteArray("p")))},
        {"deliver without its send time",
         frame(body(11, QString("t"), QString(), qint32(1), QString("n"), QByteArray("p")))},
        {"send time cut short", frame(body(3, QString("t"), quint32(0)))},
        {"set count past the body", frame(body(12, QString("t"), quint32(0x7fffffff)))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r;
        r.append(c.bytes + encodeHello("after"));
        Message m;
        EXPECT_EQ(r.next(m), Reader::Result::Error);
        EXPECT_FALSE(r.errorString().isEmpty());
        // Nothing after a damaged message is trusted.
        r.append(encodeHello("later"));
        EXPECT_EQ(r.next(m), Reader::Result::Error);
    }
}

TEST(Wire, ReaderWaitsForTheWholeBodyBeforeJudgingIt) {
    const QByteArray f = encodePublish("image0", QByteArray(1000, 'j'));
    Reader r;
    Message m;
    r.append(f.left(3));
    EXPECT_EQ(r.next(m), Reader::Result::NeedMore);
    r.append(f.mid(3, 500));
    EXPECT_EQ(r.next(m), Reader::Result::NeedMore);
    r.append(f.mid(503));
    EXPECT_EQ(r.next(m), Reader::Result::Message);
    EXPECT_EQ(m.payload.size(), 1000);
}

// A receiver takes a send time from its own host's clock as it is, never a time ahead of its now;
// anything else counts as sent when received. None makes a value look younger than it is.
TEST(Wire, ASendTimeIsTakenOnlyFromThisHostsClockAndNeverAheadOfNow) {
    const qint64 now = 5'000'000'000;
    const struct {
        const char* what;
        qint64 sent;
        bool sameHost;
        qint64 taken;
    } cases[] = {
        {"a past time of this host", now - 600'000'000, true, now - 600'000'000},
        {"the boot of this host", 1, true, 1},
        {"now", now, true, now},
        {"a moment ahead", now + 1, true, now},
        {"far ahead", std::numeric_limits<qint64>::max(), true, now},
        {"zero: no stamp", 0, true, now},
        {"negative", -5, true, now},
        {"the lowest", std::numeric_limits<qint64>::min(), true, now},
        {"a past time of another host's clock", now - 600'000'000, false, now},
        {"another host's, far behind", 1, false, now},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(receivedStamp(c.sent, c.sameHost, now), c.taken);
    }
}

// A client on another host sends its values stamped on the server's clock once it knows it: the
// frame it built becomes a Stamped one in place, its send time moved and nothing else. Anything
// but a whole Publish frame stays as it is.
TEST(Wire, AValueStampedOnTheServersClockMovesItsSendTimeAndNothingElse) {
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    constexpr qint64 min = std::numeric_limits<qint64>::min();
    QByteArray inPlace = beginPublish("omnidrive", 3, 1000);
    const int at = inPlace.size();
    inPlace.append("xyz");
    endPublish(inPlace, at);
    const struct {
        const char* what;
        QByteArray frame;
        qint64 offset;
        qint64 sent; // once stamped
    } values[] = {
        {"ahead of the server", encodePublish("omnidrive", "abc", 5'000), -2'000, 3'000},
        {"behind it", encodePublish("omnidrive", "abc", 5'000), 7'000'000'000, 7'000'005'000},
        {"no payload, an empty topic", encodePublish("", QByteArray(), 5), 1, 6},
        {"built in place", inPlace, 10, 1010},
        {"held at the top", encodePublish("omnidrive", "abc", max - 5), 10, max},
        {"held at the bottom", encodePublish("omnidrive", "abc", min + 5), -10, min},
    };
    for (const auto& v : values) {
        SCOPED_TRACE(v.what);
        QByteArray frame = v.frame;
        ASSERT_TRUE(stampOnServerClock(frame, v.offset));
        Message was, now;
        ASSERT_TRUE(decodeBody(v.frame.constData() + HeaderSize, v.frame.size() - HeaderSize, was));
        ASSERT_TRUE(decodeBody(frame.constData() + HeaderSize, frame.size() - HeaderSize, now));
        EXPECT_EQ(now.kind, Kind::Stamped);
        EXPECT_EQ(now.topic, was.topic);
        EXPECT_EQ(now.payload, was.payload);
        EXPECT_EQ(now.payload.isNull(), was.payload.isNull());
        EXPECT_EQ(now.sent, v.sent);
        PublishView view;
        ASSERT_TRUE(splitPublish(frame.constData() + HeaderSize, frame.size() - HeaderSize, view));
        EXPECT_TRUE(view.serverClock);
        EXPECT_EQ(view.sent, v.sent);
        // Once only: a Stamped frame is not stamped again.
        const QByteArray once = frame;
        EXPECT_FALSE(stampOnServerClock(frame, 1));
        EXPECT_EQ(frame, once);
    }
    const QByteArray publish = encodePublish("omnidrive", "abc", 5);
    const QByteArray others[] = {
        encodeHello("x"),
        encodeEnable("omnidrive", true),
        encodeDeliver("omnidrive", alice, "abc", 5),
        encodeClock(1, 2),
        frame(publish.mid(HeaderSize, 6)),              // cut inside the topic
        frame(publish.mid(HeaderSize, 1 + 4 + 18 + 4)), // cut inside the send time
        publish + "x",                                  // longer than its length says
        QByteArray(),
    };
    for (const QByteArray& other : others) {
        QByteArray copy = other;
        EXPECT_FALSE(stampOnServerClock(copy, 1)) << other.toHex().toStdString();
        EXPECT_EQ(copy, other);
    }
}

// Each answer bounds the offset to the server's clock from both sides; the estimate is the upper
// bound of the answer with the shortest round trip among the last eight, so a value is never
// stamped earlier than its sending. An answer that cannot be one changes nothing.
TEST(ClockOffset, KeepsTheShortestRoundTripOfTheLastAnswers) {
    // The server's clock is 1000 s ahead; each answer comes after its request's way there (out)
    // and before its way back (back), in ns.
    constexpr qint64 ahead = 1'000'000'000'000;
    const struct {
        const char* what;
        qint64 out, back;
        bool taken;
        qint64 roundTrip; // of the kept answer after this one
    } answers[] = {
        {"the first", 40'000'000, 10'000'000, true, 50'000'000},
        {"a shorter round trip", 300'000, 200'000, true, 500'000},
        {"a longer one", 2'000'000, 0, true, 500'000},
        {"a round trip of nothing", 0, 0, true, 0},
        {"asked in the future", -1, 0, false, 0},
        {"asked before this clock began", 0, 0, false, 0},
        {"answered at no time", 0, 0, false, 0},
        // Seven more answers push the one without a round trip out of the window.
        {"slow 1", 9'000'000, 0, true, 0},
        {"slow 2", 9'000'000, 0, true, 0},
        {"slow 3", 8'000'000, 0, true, 0},
        {"slow 4", 9'000'000, 0, true, 0},
        {"slow 5", 9'000'000, 0, true, 0},
        {"slow 6", 9'000'000, 0, true, 0},
        {"slow 7", 9'000'000, 0, true, 0},
        {"slow 8", 9'000'000, 0, true, 8'000'000},
    };
    ClockOffset clock;
    EXPECT_FALSE(clock.known());
    qint64 now = 7'000'000'000; // the client's clock
    for (const auto& a : answers) {
        SCOPED_TRACE(a.what);
        const QString what = QString::fromLatin1(a.what);
        qint64 asked = now;
        qint64 answered = now + a.out + ahead;
        const qint64 received = now + a.out + a.back;
        if (what == "asked in the future")
            asked = received + 1;
        if (what == "asked before this clock began")
            asked = 0;
        if (what == "answered at no time")
            answered = -5;
        EXPECT_EQ(clock.add(asked, answered, received), a.taken);
        ASSERT_TRUE(clock.known());
        EXPECT_EQ(clock.roundTrip(), a.roundTrip);
        // Never below the true offset, above it by at most the kept round trip.
        EXPECT_GE(clock.offset(), ahead);
        EXPECT_LE(clock.offset(), ahead + clock.roundTrip());
        now = received + 1'000'000'000;
    }
    clock.clear();
    EXPECT_FALSE(clock.known());
}

TEST(Wire, APeerOnALocalOrLoopbackConnectionIsOnThisHost) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_TRUE(peerOnThisHost(pair[0]));
    ::close(pair[0]);
    ::close(pair[1]);

    // Loopback TCP, from both ends.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(peerOnThisHost(client));
    EXPECT_TRUE(peerOnThisHost(accepted));
    for (int fd : {client, accepted, listener})
        ::close(fd);

    // A descriptor that is no connection says no.
    EXPECT_FALSE(peerOnThisHost(-1));
    const int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_FALSE(peerOnThisHost(unconnected));
    ::close(unconnected);
}

TEST(ClientInfoSet, IteratesSortedAndReadsAsAVectorOfClients) {
    const ClientInfo carol(QHostAddress("10.0.0.2"), 5, "carol");
    const ClientInfo alice2(QHostAddress("127.0.0.1"), 40009, QString::fromUtf8("älice"));
    ClientInfoSet set{carol, alice2, bob, alice, bob};
    ASSERT_EQ(set.size(), 4u);
    QStringList order;
    for (const ClientInfo& c : set)
        order << QString("%1:%2").arg(c.name).arg(c.port);
    EXPECT_EQ(order, QStringList({"bob:40002", "carol:5", QString::fromUtf8("älice:40001"),
                                  QString::fromUtf8("älice:40009")}));

    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << set;
    }
    QVector<ClientInfo> asVector;
    QDataStream in(bytes);
    in >> asVector;
    ASSERT_EQ(in.status(), QDataStream::Ok);
    EXPECT_EQ(ClientInfoSet(asVector.begin(), asVector.end()), set);
}
