#include "zel/rpc/Wire.h"

#include "chunkfeed.h"

#include <QDataStream>
#include <QVector>
#include <QtEndian>

#include <gtest/gtest.h>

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

} // namespace

TEST(Wire, EveryKindSurvivesARoundTripEvenWhenFedByteByByte) {
    QByteArray big(240 * 1024, 'x');
    big[0] = '\0';
    const QByteArray stream = encodeHello(QString::fromUtf8("drivecore ✓")) +
                              encodeEnable("omnidrive", true) + encodeEnable("image0_info", false) +
                              encodePublish("image0", big) + encodePublish("display_clear", {}) +
                              encodeDeliver("omnidrive", alice, "abc") +
                              encodeDeliver("log", ClientInfo(), "") +
                              encodeInfo("image0", {alice, bob}) + encodeInfo("scan0", {});

    for (int chunk : testkit::FeedChunks) {
        SCOPED_TRACE(chunk);
        Reader r;
        const std::vector<Message> got =
            testkit::feedInChunks<Message>(r, stream, chunk, [](Reader& reader, Message& m) {
                return reader.next(m) == Reader::Result::Message;
            });
        EXPECT_FALSE(r.hasError()) << r.errorString().toStdString();
        EXPECT_EQ(r.buffered(), 0);
        ASSERT_EQ(got.size(), 9u);
        EXPECT_EQ(got[0].kind, Kind::Hello);
        EXPECT_EQ(got[0].name, QString::fromUtf8("drivecore ✓"));
        EXPECT_EQ(got[1].kind, Kind::Enable);
        EXPECT_EQ(got[1].topic, "omnidrive");
        EXPECT_TRUE(got[1].on);
        EXPECT_EQ(got[2].topic, "image0_info");
        EXPECT_FALSE(got[2].on);
        EXPECT_EQ(got[3].kind, Kind::Publish);
        EXPECT_EQ(got[3].payload, big);
        EXPECT_TRUE(got[4].payload.isEmpty());
        EXPECT_EQ(got[5].kind, Kind::Deliver);
        EXPECT_EQ(got[5].sender, alice);
        EXPECT_EQ(got[5].payload, "abc");
        EXPECT_TRUE(got[6].sender.isNull());
        EXPECT_EQ(got[6].sender.port, -1);
        EXPECT_EQ(got[7].kind, Kind::Info);
        EXPECT_EQ(got[7].clients, (ClientInfoSet{alice, bob}));
        EXPECT_TRUE(got[8].clients.isEmpty());
    }
}

// Values are encoded without QDataStream and passed on by the server without being decoded:
// the bytes must be those of the stream encoding all the same, and the senders of a run of
// values must each be their own.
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
    for (const auto& v : values) {
        SCOPED_TRACE(v.topic.toStdString());
        const QByteArray publish = encodePublish(v.topic, v.payload);
        EXPECT_EQ(publish, frame(body(3, v.topic, v.payload)));
        PublishView view;
        ASSERT_TRUE(
            splitPublish(publish.constData() + HeaderSize, publish.size() - HeaderSize, view));
        EXPECT_EQ(view.topic, v.topic);
        for (const ClientInfo& sender : {alice, bob, ClientInfo()}) {
            const QByteArray deliver = deliverFromPublish(view, encodeSender(sender));
            EXPECT_EQ(deliver, encodeDeliver(v.topic, sender, v.payload));
            EXPECT_EQ(deliver, frame(body(11, v.topic, sender, v.payload)));
            stream += deliver;
            senders.push_back(sender);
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
         frame(body(11, QString("t"), QString("not-an-address"), qint32(1), QString("n"),
                    QByteArray("p")))},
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
