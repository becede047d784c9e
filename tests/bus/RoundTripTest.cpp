// Every topic of the catalogue, published with its typed publisher on one client, arrives with
// equal values at the change signal of another client. The test walks the generated class's
// meta-object, so a topic added to the catalogue is covered without touching this file.

#include "BusFixture.h"

#include <gtest/gtest.h>

#include <QDataStream>
#include <QHostAddress>
#include <QMetaMethod>
#include <QPointF>
#include <QSize>

#include <map>
#include <thread>

using namespace bustest;
using zel::rpc::ClientInfo;
using zel::valdrimo::rpc::GrapplerServoInfo;
using zel::valdrimo::rpc::ProcessOutput;
using zel::valdrimo::rpc::ProcessStatus;

namespace {

// Registers an equality comparator for T with the meta-type system unless one already exists, so
// calls repeated by each test's SetUp register it only once.
template <typename T> void registerEquals() {
    if (!QMetaType::hasRegisteredComparators<T>())
        QMetaType::registerEqualsComparator<T>();
}

// Every custom and container type that sample() produces is registered here, so the QVariant == in
// sameValue can compare values of these types.
void registerComparators() {
    registerEquals<ClientInfo>();
    registerEquals<QVector<ClientInfo>>();
    registerEquals<GrapplerServoInfo>();
    registerEquals<QVector<GrapplerServoInfo>>();
    registerEquals<ProcessStatus>();
    registerEquals<ProcessOutput>();
    registerEquals<QVector<float>>();
    registerEquals<QVector<double>>();
    registerEquals<QVector<int>>();
    registerEquals<QVector<unsigned int>>();
    registerEquals<QVector<bool>>();
    registerEquals<QVector<QString>>();
    registerEquals<QVector<QSize>>();
    registerEquals<QMap<QString, QVector<QSize>>>();
}

// QHostAddress is known to the meta-type system by name only.
int hostAddressType() {
    return QMetaType::type("QHostAddress");
}

// Two QHostAddress values are compared with QHostAddress's own == on the stored objects; every
// other type goes through QVariant ==, which relies on the comparators registered above for custom
// types.
bool sameValue(const QVariant& a, const QVariant& b) {
    if (a.userType() == hostAddressType() && b.userType() == hostAddressType())
        return *static_cast<const QHostAddress*>(a.constData()) ==
               *static_cast<const QHostAddress*>(b.constData());
    return a == b;
}

// Non-ASCII characters, quotes and a newline in one string, so text encoding and escaping are both
// exercised.
const QString Text = QStringLiteral("Grüße ☃ – 日本語 \"quoted\"\nsecond line");

// Builds f(0) through f(n-1) in order; n of 0 gives the empty vector used by the plain samples.
template <typename T> QVector<T> series(int n, T (*f)(int)) {
    QVector<T> v;
    for (int i = 0; i < n; ++i)
        v.append(f(i));
    return v;
}

// A value of the given type: "plain" gives empty containers, zeros and absent records; "rich"
// long containers, text beyond ASCII, negative and fractional numbers, filled records.
QVariant sample(int type, bool rich, int salt) {
    // Length of every vector sample: 1000 elements when rich, none when plain.
    const int n = rich ? 1000 : 0;
    switch (type) {
    case QMetaType::Bool:
        return rich;
    case QMetaType::Int:
        // salt gives each argument its own value, so two parameters of the same type can't be
        // swapped unnoticed; salt 3 gives -123459.
        return rich ? -123456 - salt : 0;
    case QMetaType::UInt:
        // 4000000000 is above INT_MAX, so a value passed through a signed int would come out
        // wrong.
        return rich ? 4000000000u - uint(salt) : 0u;
    case QMetaType::UShort:
        return QVariant::fromValue<ushort>(rich ? ushort(65000 + salt) : ushort(0));
    case QMetaType::Float:
        return rich ? -1234.5625f - float(salt) : 0.0f;
    case QMetaType::Double:
        // Multiples of pi are not exact in single precision, so a double carried as float would
        // lose digits and fail the comparison.
        return rich ? 3.141592653589793 * (salt + 1) : 0.0;
    case QMetaType::QString:
        return rich ? Text + QString::number(salt) : QString();
    case QMetaType::QByteArray: {
        if (!rich)
            return QByteArray();
        // 100000 bytes of (i*7+salt)&0xff, so every byte value including zero appears; with salt 0
        // the bytes run 0, 7, 14, and so on.
        QByteArray b(100000, '\0');
        for (int i = 0; i < b.size(); ++i)
            b[i] = char((i * 7 + salt) & 0xff);
        return b;
    }
    case QMetaType::QStringList:
        // The rich list has a null QString in the middle, which must come back null and in place.
        return rich ? QStringList{Text, QString(), QStringLiteral("brightness")} : QStringList();
    case QMetaType::QVariantMap:
        // The rich map holds an empty text, a non-ASCII key, an invalid QVariant and a nested list
        // mixing unsigned, text, map and string list.
        return rich ? QVariantMap{{QStringLiteral("frame_id"), QString()},
                                  {QStringLiteral("ä"), 1.5},
                                  {QStringLiteral("n"), 7},
                                  {QStringLiteral("none"), QVariant()},
                                  {QStringLiteral("nested"),
                                   QVariantList{1u, Text, QVariantMap{{QStringLiteral("k"), true}},
                                                QStringList{QStringLiteral("s")}}}}
                    : QVariantMap();
    case QMetaType::QPointF:
        return rich ? QPointF(-1.25, 1e6) : QPointF();
    default:
        break;
    }
    // QHostAddress's id is only known at run time, so it cannot be a case label and is tested
    // after the switch.
    if (type == hostAddressType()) {
        const QHostAddress address =
            rich ? QHostAddress(QStringLiteral("192.168.5.17")) : QHostAddress();
        // Built from the id and a pointer, since this file reaches QHostAddress through its
        // registered name.
        return QVariant(type, &address);
    }
    if (type == qMetaTypeId<ClientInfo>())
        return QVariant::fromValue(
            rich ? ClientInfo(QHostAddress(QStringLiteral("10.0.0.1")), 4242, Text) : ClientInfo());
    if (type == qMetaTypeId<QVector<ClientInfo>>()) {
        QVector<ClientInfo> v;
        if (rich)
            v << ClientInfo()
              << ClientInfo(QHostAddress(QStringLiteral("::1")), 1, QStringLiteral("a"));
        return QVariant::fromValue(v);
    }
    if (type == qMetaTypeId<QVector<GrapplerServoInfo>>()) {
        QVector<GrapplerServoInfo> v;
        // Nine servos when rich; for i = 4 the record is {true, 1, 2, 50.0, -3.0, 4, -150.0,
        // 150.25}.
        for (int i = 0; i < (rich ? 9 : 0); ++i)
            v.append(GrapplerServoInfo{i % 2 == 0, i / 3, i % 3 + 1, 12.5f * i, -3.0f, i, -150.0f,
                                       150.25f});
        return QVariant::fromValue(v);
    }
    if (type == qMetaTypeId<ProcessStatus>())
        return QVariant::fromValue(rich ? ProcessStatus{7, 2, -1, 255, 1} : ProcessStatus{});
    if (type == qMetaTypeId<ProcessOutput>())
        return QVariant::fromValue(rich ? ProcessOutput{7, 1, QByteArray("out\0put", 7)}
                                        : ProcessOutput{});
    if (type == qMetaTypeId<QVector<float>>())
        return QVariant::fromValue(series<float>(n, [](int i) { return float(i) * 0.01f - 3.0f; }));
    if (type == qMetaTypeId<QVector<double>>())
        return QVariant::fromValue(series<double>(n, [](int i) { return i / 3.0; }));
    if (type == qMetaTypeId<QVector<int>>())
        return QVariant::fromValue(series<int>(n, [](int i) { return i * -1000; }));
    if (type == qMetaTypeId<QVector<unsigned int>>())
        return QVariant::fromValue(
            series<unsigned int>(n, [](int i) { return 4000000000u + unsigned(i); }));
    if (type == qMetaTypeId<QVector<bool>>())
        return QVariant::fromValue(
            series<bool>(n + (rich ? 1 : 0), [](int i) { return i % 3 == 0; }));
    if (type == qMetaTypeId<QVector<QString>>())
        return QVariant::fromValue(
            series<QString>(n / 100, [](int i) { return Text + QString::number(i); }));
    if (type == qMetaTypeId<QMap<QString, QVector<QSize>>>()) {
        QMap<QString, QVector<QSize>> m;
        if (rich) {
            m.insert(QStringLiteral("MJPG"), {QSize(640, 480), QSize(1920, 1080)});
            // YUYV maps to an empty vector, so a key with no entries must also survive the trip.
            m.insert(QStringLiteral("YUYV"), {});
        }
        return QVariant::fromValue(m);
    }
    // An unknown type gives an invalid QVariant; the publishing test asserts validity, so a new
    // parameter type without a sample fails and is named.
    return QVariant();
}

// A publishing slot of the client paired with the topic it writes.
struct Publisher {
    QMetaMethod method;
    QString topic;
};

// The per-topic publishers: bool slots that are not subscriptions, named "set_<topic>" or
// after a topic itself (start_hotswap). Channel publishers (set_scan(channel, ...)) name no
// topic and are left to their own test.
std::vector<Publisher> publishers(const QStringList& topics) {
    std::vector<Publisher> out;
    const QMetaObject& mo = zel::valdrimo::rpc::Client::staticMetaObject;
    // Starting at methodOffset limits the walk to methods declared by the generated class, not its
    // bases.
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
        const QMetaMethod m = mo.method(i);
        if (m.methodType() != QMetaMethod::Slot || m.returnType() != QMetaType::Bool)
            continue;
        const QString name = QString::fromLatin1(m.name());
        // "set_gyroscope" is tried as "gyroscope"; if the stripped name is no topic the full slot
        // name is tried, and a slot matching neither is skipped.
        QString topic = name.startsWith(QLatin1String("set_")) ? name.mid(4) : name;
        if (!topics.contains(topic))
            topic = name;
        if (topics.contains(topic))
            out.push_back({m, topic});
    }
    return out;
}

// Finds "<topic>_changed" by name among the class's own signals; the first match wins, and an
// invalid QMetaMethod comes back when none exists.
QMetaMethod changeSignal(const QString& topic) {
    const QMetaObject& mo = zel::valdrimo::rpc::Client::staticMetaObject;
    const QByteArray wanted = (topic + QStringLiteral("_changed")).toLatin1();
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i)
        if (mo.method(i).methodType() == QMetaMethod::Signal && mo.method(i).name() == wanted)
            return mo.method(i);
    return QMetaMethod();
}

// Wraps each QVariant in a QGenericArgument named by its type; unused slots stay empty, and false
// is returned when the call cannot be made as well as when the slot itself returns false.
bool invoke(QObject* target, const QMetaMethod& m, const QVariantList& args) {
    QGenericArgument a[10];
    for (int i = 0; i < args.size(); ++i)
        a[i] = QGenericArgument(QMetaType::typeName(args[i].userType()), args[i].constData());
    bool result = false;
    // A direct call runs the slot here, so result is set before invoke returns.
    const bool called = m.invoke(target, Qt::DirectConnection, Q_RETURN_ARG(bool, result), a[0],
                                 a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
    return called && result;
}

class RoundTrip : public ::testing::Test {
protected:
    // Runs before every test in this fixture, so the application and the comparators exist
    // whenever sample values are compared.
    void SetUp() override {
        testkit::application("bustest");
        registerComparators();
    }
};

TEST_F(RoundTrip, EveryTopicArrivesWithEqualValues) {
    // Client a only publishes and client b only subscribes, both through the same server process.
    testkit::BusServer server(BUSSERVER_PATH);
    auto a = connectedClient(server);
    auto b = connectedClient(server);

    // clients_connected is the server's own topic: it drops what clients put there.
    QStringList topics;
    // Info topics and the server's clients_connected carry no values published by clients, so they
    // are left out.
    for (const QString& t : a->allTopics())
        if (!t.endsWith(QLatin1String("_info")) && t != QLatin1String("clients_connected"))
            topics << t;
    const std::vector<Publisher> pubs = publishers(topics);
    // Every topic but "log" (published by set_log) has a typed publisher.
    ASSERT_EQ(pubs.size(), size_t(topics.size() - 1));

    // Log lines of b are collected only to be printed when some topic never arrives.
    QSignalSpy logs(b.get(), &zel::rpc::Client::log);
    std::map<QString, std::unique_ptr<QSignalSpy>> spies;
    for (const Publisher& p : pubs) {
        const QMetaMethod sig = changeSignal(p.topic);
        ASSERT_TRUE(sig.isValid()) << p.topic.toStdString();
        // The signals are found at run time, so the spy takes the string form with the "2" prefix
        // that Qt's SIGNAL() macro adds.
        spies[p.topic] = std::make_unique<QSignalSpy>(
            b.get(), (QByteArray("2") + sig.methodSignature()).constData());
        ASSERT_TRUE(spies[p.topic]->isValid()) << p.topic.toStdString();
        // b subscribes to every topic that a will publish on.
        ASSERT_TRUE(b->setTopicEnabled(p.topic, true));
    }
    // The server has taken all subscriptions once a value on the last enabled topic arrives.
    QSignalSpy sentinel(b.get(), &zel::valdrimo::rpc::Client::custom_message3_changed);
    ASSERT_TRUE(b->setTopicEnabled(QStringLiteral("custom_message3"), true));
    // The sync value is republished on each spin because values sent before the server takes the
    // subscription are not delivered.
    ASSERT_TRUE(spinUntil([&] {
        a->set_custom_message3(QByteArray("sync"));
        return sentinel.count() > 0;
    }));
    // Lets further copies of the sync value arrive before the spies are cleared, so none is
    // counted as a round's value.
    spinFor(200ms);

    // Two rounds over the same spies: empty and zero values first, then rich ones.
    for (bool rich : {false, true}) {
        for (auto& [topic, spy] : spies)
            spy->clear();
        std::map<QString, QVariantList> sent;
        int salt = 0;
        for (const Publisher& p : pubs) {
            QVariantList args;
            for (int i = 0; i < p.method.parameterCount(); ++i) {
                // The sample must have the slot's exact parameter type, since invoke passes it by
                // type name.
                const QVariant v = sample(p.method.parameterType(i), rich, salt++);
                ASSERT_TRUE(v.isValid())
                    << "no sample for " << p.method.parameterTypes()[i].constData();
                args << v;
            }
            ASSERT_TRUE(invoke(a.get(), p.method, args)) << p.topic.toStdString();
            sent[p.topic] = args;
        }
        // On a timeout the message lists every topic still silent together with b's log lines.
        ASSERT_TRUE(spinUntil([&] {
            for (auto& [topic, spy] : spies)
                if (spy->count() == 0)
                    return false;
            return true;
        })) << "not every topic arrived: "
            << [&] {
                   std::string missing;
                   for (auto& [topic, spy] : spies)
                       if (spy->count() == 0)
                           missing += " " + topic.toStdString();
                   for (const QVariantList& l : logs)
                       missing += "\n  log: " + l[0].toString().toStdString();
                   return missing;
               }();
        // The extra wait lets any duplicate delivery arrive before each spy is checked for exactly
        // one value.
        spinFor(200ms);

        for (const Publisher& p : pubs) {
            SCOPED_TRACE(p.topic.toStdString() + (rich ? " (rich)" : " (plain)"));
            QSignalSpy& spy = *spies[p.topic];
            ASSERT_EQ(spy.count(), 1);
            const QVariantList got = spy.first();
            const QVariantList& want = sent[p.topic];
            // A change signal may carry one argument more than was published: the sender.
            ASSERT_GE(got.size(), want.size());
            for (int i = 0; i < want.size(); ++i)
                EXPECT_TRUE(sameValue(got[i], want[i])) << "argument " << i << " differs";
            if (got.size() == want.size() + 1) {
                // The change signal names the sender last.
                const ClientInfo sender = got.last().value<ClientInfo>();
                EXPECT_EQ(sender.name, QStringLiteral("bustest"));
                EXPECT_EQ(sender.address, QHostAddress(QHostAddress::LocalHost));
                EXPECT_GT(sender.port, 0);
            } else {
                EXPECT_EQ(got.size(), want.size());
            }
        }
    }
}

// Channel publishers take the channel as their first argument and publish on the topic of that
// number; an unknown channel is refused.
TEST_F(RoundTrip, ChannelPublishersPickTheTopicOfTheirChannel) {
    testkit::BusServer server(BUSSERVER_PATH);
    auto a = connectedClient(server);
    auto b = connectedClient(server);
    QSignalSpy scan2(b.get(), &zel::valdrimo::rpc::Client::scan2_changed);
    QSignalSpy scan0(b.get(), &zel::valdrimo::rpc::Client::scan0_changed);
    QSignalSpy control3(b.get(), &zel::valdrimo::rpc::Client::set_camera3_control_changed);
    QSignalSpy tilt1(b.get(), &zel::valdrimo::rpc::Client::kinect1_set_tilt_changed);
    // Subscriptions here go through the generated per-topic enable slots instead of
    // setTopicEnabled.
    b->set_zel_valdrimo_rpc_scan0_enabled(true);
    b->set_zel_valdrimo_rpc_scan2_enabled(true);
    b->set_zel_valdrimo_rpc_set_camera3_control_enabled(true);
    b->set_zel_valdrimo_rpc_kinect1_set_tilt_enabled(true);
    // There is no sync value here, so a fixed wait gives the server time to take the four
    // subscriptions.
    spinFor(300ms);

    const QVector<float> ranges{1.0f, 2.5f};
    const QVariantMap params{{QStringLiteral("frame_id"), QString()}};
    EXPECT_TRUE(a->set_scan(2, ranges, {}, params));
    EXPECT_TRUE(a->set_set_camera_control(3, QStringLiteral("gain"), -4));
    EXPECT_TRUE(a->set_kinect_set_tilt(1, 12.0));
    EXPECT_FALSE(a->set_scan(4, ranges, {}, params)) << "no scan4 topic";
    // Channel 7 is refused, as returned by set_camera_settings.
    EXPECT_FALSE(a->set_camera_settings(7, 640, 480, QStringLiteral("jpg")));

    ASSERT_TRUE(spinUntil(
        [&] { return scan2.count() == 1 && control3.count() == 1 && tilt1.count() == 1; }));
    EXPECT_EQ(scan2.first()[0].value<QVector<float>>(), ranges);
    EXPECT_EQ(control3.first()[0].toString(), QStringLiteral("gain"));
    EXPECT_EQ(control3.first()[1].toInt(), -4);
    EXPECT_EQ(tilt1.first()[0].toDouble(), 12.0);
    // Nothing arrives on scan0, so channel 2 was not delivered to another channel's topic.
    EXPECT_EQ(scan0.count(), 0);
}

// The topic table agrees with the typed members, and every topic travels as QVariants too:
// publishValues on one side, topicChanged on the other, with the same values as typed.
TEST_F(RoundTrip, EveryTopicTravelsThroughTheGenericPublishAndDelivery) {
    using zel::valdrimo::rpc::TopicRow;
    using Bus = zel::valdrimo::rpc::Client;
    testkit::BusServer server(BUSSERVER_PATH);
    auto a = connectedClient(server);
    auto b = connectedClient(server);

    // Names are collected in table order with "<name>_info" after each row that has info, and this
    // list must equal allTopics exactly, order included.
    QStringList names;
    for (const TopicRow& row : Bus::topicRows()) {
        names << row.name;
        if (row.info)
            names << row.name + QStringLiteral("_info");
        // The row's types are those of the typed change signal.
        const QMetaMethod sig = changeSignal(row.name);
        ASSERT_TRUE(sig.isValid()) << row.name.toStdString();
        std::vector<int> types;
        for (int i = 0; i < sig.parameterCount(); ++i)
            types.push_back(sig.parameterType(i));
        // A row with sender has the sender as the signal's last parameter, which is not one of the
        // row's published types.
        if (row.sender)
            types.pop_back();
        std::vector<int> rowTypes;
        for (const QString& t : row.types)
            rowTypes.push_back(QMetaType::type(t.toLatin1()));
        EXPECT_EQ(types, rowTypes) << row.name.toStdString();
        // topicRow returns a pointer into the same table, not a copy.
        EXPECT_EQ(Bus::topicRow(row.name), &row);
        // A family holds "{}" exactly when the row has a channel, and substituting the channel
        // gives the row's name; with family "x{}" and channel 2 that is "x2".
        EXPECT_EQ(row.family.contains(QStringLiteral("{}")), row.channel >= 0);
        EXPECT_EQ(QString(row.family).replace(QStringLiteral("{}"), QString::number(row.channel)),
                  row.channel >= 0 ? row.name : row.family);
    }
    EXPECT_EQ(names, a->allTopics());
    EXPECT_EQ(Bus::topicRow(QStringLiteral("scan4")), nullptr);
    EXPECT_EQ(Bus::topicRow(QStringLiteral("scan2"))->familyPublisher, QStringLiteral("set_scan"));

    std::map<QString, QVariantList> got;
    std::map<QString, ClientInfo> senders;
    QObject::connect(b.get(), &Bus::topicChanged,
                     [&](const QString& topic, const QVariantList& values, const ClientInfo& from) {
                         got[topic] = values;
                         senders[topic] = from;
                     });
    std::map<QString, QString> infos;
    QObject::connect(b.get(), &Bus::topicInfoChanged,
                     [&](const QString& topic, const zel::rpc::ClientInfoSet& set) {
                         // Keeps the name of the first entry of the set, or a null text when the
                         // set is empty.
                         infos[topic] = set.isEmpty() ? QString() : set.begin()->name;
                     });
    for (const TopicRow& row : Bus::topicRows())
        ASSERT_TRUE(b->setTopicEnabled(row.name, true));
    // a subscribes to odometry and b to odometry_info, so b should see a, named "bustest", in that
    // topic's info set.
    ASSERT_TRUE(a->setTopicEnabled(QStringLiteral("odometry"), true));
    ASSERT_TRUE(b->setTopicEnabled(QStringLiteral("odometry_info"), true));
    // The sync value is republished until b delivers it, which shows the subscriptions have been
    // taken.
    ASSERT_TRUE(spinUntil([&] {
        return a->publishValues("custom_message3", {QByteArray("sync")}) &&
               got.count("custom_message3");
    }));
    spinFor(200ms);
    // The sync value must not count toward the values checked below.
    got.clear();

    std::map<QString, QVariantList> sent;
    int salt = 0;
    for (const TopicRow& row : Bus::topicRows()) {
        if (row.name == QLatin1String("clients_connected")) // the server's own topic
            continue;
        QVariantList values;
        for (const QString& type : row.types)
            values << sample(QMetaType::type(type.toLatin1()), true, salt++);
        ASSERT_TRUE(a->publishValues(row.name, values)) << row.name.toStdString();
        sent[row.name] = values;
    }
    // got is keyed by topic, so this waits until every published topic has arrived at least once.
    ASSERT_TRUE(spinUntil([&] { return got.size() == sent.size(); })) << got.size();
    for (const auto& [topic, values] : sent) {
        SCOPED_TRACE(topic.toStdString());
        ASSERT_EQ(got[topic].size(), values.size());
        for (int i = 0; i < values.size(); ++i)
            EXPECT_TRUE(sameValue(got[topic][i], values[i])) << "argument " << i << " differs";
        EXPECT_EQ(senders[topic].name, QStringLiteral("bustest"));
    }
    ASSERT_TRUE(spinUntil([&] { return infos[QStringLiteral("odometry_info")] == "bustest"; }));

    // Refused: a value of another type, a missing value, an unknown topic, no connection.
    EXPECT_FALSE(a->publishValues(QStringLiteral("gyroscope"), {1.0f, 2.0f}));
    EXPECT_FALSE(a->publishValues(QStringLiteral("gyroscope"), {1.0}));
    EXPECT_FALSE(a->publishValues(QStringLiteral("scan4"), {}));
    a->disconnectFromServer();
    // Disconnecting completes asynchronously, so the wait ensures the last refusal is due to the
    // lost connection.
    ASSERT_TRUE(spinUntil([&] { return !a->isConnected(); }));
    EXPECT_FALSE(a->publishValues(QStringLiteral("gyroscope"), {1.0, 2.0}));
}

// The bytes of every topic's value are those QDataStream (Qt_5_15) writes, which every peer of
// the bus reads; the client writes and reads the common types without it, so a difference in
// one of them (a float at single precision, a null text, an empty array) would pass a round
// trip between two clients unseen.
TEST_F(RoundTrip, EveryTopicCarriesTheBytesOfQDataStream) {
    using zel::valdrimo::rpc::TopicRow;
    using Bus = zel::valdrimo::rpc::Client;
    // QMetaType::save below fails for a type without registered stream operators, which would trip
    // the assertion for that row's type.
    qRegisterMetaTypeStreamOperators<QHostAddress>("QHostAddress");
    qRegisterMetaTypeStreamOperators<QVector<ClientInfo>>("QVector<zel::rpc::ClientInfo>");
    qRegisterMetaTypeStreamOperators<QVector<GrapplerServoInfo>>(
        "QVector<zel::valdrimo::rpc::GrapplerServoInfo>");
    qRegisterMetaTypeStreamOperators<QVector<bool>>("QVector<bool>");
    qRegisterMetaTypeStreamOperators<QVector<int>>("QVector<int>");
    qRegisterMetaTypeStreamOperators<QVector<unsigned int>>("QVector<uint>");
    qRegisterMetaTypeStreamOperators<QVector<float>>("QVector<float>");
    qRegisterMetaTypeStreamOperators<QVector<double>>("QVector<double>");
    qRegisterMetaTypeStreamOperators<QVector<QString>>("QVector<QString>");
    qRegisterMetaTypeStreamOperators<QMap<QString, QVector<QSize>>>(
        "QMap<QString,QVector<QSize> >");

    // Keeps the payload of every value as it came off the wire.
    class Recorder : public TestClient {
    public:
        std::map<QString, QByteArray> payloads;

    protected:
        // Records the raw bytes and then hands them on, so topicChanged still fires; a later
        // payload on the same topic replaces the earlier one.
        void deliver(const QString& topic, const ClientInfo& sender,
                     const QByteArray& payload) override {
            payloads[topic] = payload;
            TestClient::deliver(topic, sender, payload);
        }
    };
    testkit::BusServer server(BUSSERVER_PATH);
    auto a = connectedClient(server);
    // The recorder is built directly instead of through connectedClient, so it has to be connected
    // and waited for here.
    Recorder b;
    b.setAddress(QString::fromStdString(server.address()));
    QSignalSpy connected(&b, &zel::rpc::Client::is_connected);
    b.connectToServer(5000);
    ASSERT_TRUE(spinUntil([&] { return connected.count() == 1; }));
    std::map<QString, QVariantList> got;
    QObject::connect(&b, &Bus::topicChanged,
                     [&](const QString& topic, const QVariantList& values, const ClientInfo&) {
                         got[topic] = values;
                     });
    for (const TopicRow& row : Bus::topicRows())
        ASSERT_TRUE(b.setTopicEnabled(row.name, true));
    // Republishes the sync value until it is delivered, so every subscription is in place before
    // the rounds start.
    ASSERT_TRUE(spinUntil([&] {
        return a->publishValues("custom_message3", {QByteArray("sync")}) &&
               got.count("custom_message3");
    }));

    for (const bool rich : {false, true}) {
        SCOPED_TRACE(rich ? "rich values" : "plain values");
        got.clear();
        b.payloads.clear();
        std::map<QString, std::pair<QVariantList, QByteArray>> sent;
        int salt = 0;
        for (const TopicRow& row : Bus::topicRows()) {
            if (row.name == QLatin1String("clients_connected")) // the server's own topic
                continue;
            QVariantList values;
            QByteArray expected;
            // Collects, in order, the bytes QDataStream writes for all the row's values, which the
            // recorded payload must equal.
            QDataStream out(&expected, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_5_15);
            for (const QString& type : row.types) {
                const int id = QMetaType::type(type.toLatin1());
                values << sample(id, rich, salt++);
                ASSERT_TRUE(QMetaType::save(out, id, values.back().constData()))
                    << type.toStdString();
            }
            ASSERT_TRUE(a->publishValues(row.name, values)) << row.name.toStdString();
            sent[row.name] = {values, expected};
        }
        ASSERT_TRUE(spinUntil([&] { return got.size() == sent.size(); })) << got.size();
        for (const auto& [topic, value] : sent) {
            SCOPED_TRACE(topic.toStdString());
            // Compared as hex text so a failure prints readable bytes on both sides.
            EXPECT_EQ(b.payloads[topic].toHex().toStdString(), value.second.toHex().toStdString());
            ASSERT_EQ(got[topic].size(), value.first.size());
            for (int i = 0; i < value.first.size(); ++i) {
                EXPECT_TRUE(sameValue(got[topic][i], value.first[i])) << "argument " << i;
                // Null and empty text and byte arrays stay apart.
                if (value.first[i].userType() == QMetaType::QString) {
                    EXPECT_EQ(got[topic][i].toString().isNull(),
                              value.first[i].toString().isNull());
                }
                if (value.first[i].userType() == QMetaType::QByteArray) {
                    EXPECT_EQ(got[topic][i].toByteArray().isNull(),
                              value.first[i].toByteArray().isNull());
                }
            }
        }
    }
}

// A grab thread publishes images while the main thread runs the event loop.
TEST_F(RoundTrip, PublishersMayBeCalledFromAnotherThread) {
    testkit::BusServer server(BUSSERVER_PATH);
    auto a = connectedClient(server);
    auto b = connectedClient(server);
    QSignalSpy images(b.get(), &zel::valdrimo::rpc::Client::image1_changed);
    QSignalSpy cmd(b.get(), &zel::valdrimo::rpc::Client::omnidrive_changed);
    b->set_zel_valdrimo_rpc_image1_enabled(true);
    b->set_zel_valdrimo_rpc_omnidrive_enabled(true);
    spinFor(300ms);

    const int count = 200;
    std::atomic<int> accepted{0};
    // The grabber publishes frames from its own thread while the main thread publishes drive
    // commands, and accepted counts the calls that returned true.
    std::thread grabber([&] {
        for (int i = 0; i < count; ++i)
            if (a->set_image1(QByteArray(20000, char(i)), unsigned(i), 0, 0, QStringLiteral("jpg")))
                ++accepted;
    });
    for (int i = 0; i < count; ++i)
        a->set_omnidrive(float(i), 0, 0);
    // EXPECT rather than ASSERT, so join still runs on a timeout; leaving a joinable std::thread
    // would call std::terminate.
    EXPECT_TRUE(spinUntil([&] { return accepted == count; }));
    grabber.join();
    ASSERT_EQ(accepted.load(), count);
    ASSERT_TRUE(spinUntil([&] { return images.count() == count && cmd.count() == count; }));
    for (int i = 0; i < count; ++i) {
        // Argument 1 is the frame number, so this checks that frames arrive in the order they were
        // published.
        EXPECT_EQ(images[i][1].toUInt(), unsigned(i)) << "images keep their order";
        EXPECT_EQ(images[i][0].toByteArray(), QByteArray(20000, char(i)));
        EXPECT_EQ(cmd[i][0].toFloat(), float(i));
    }
}

// A peer that puts damaged bytes on a topic must not take the subscriber down: the value is
// dropped (with a log line) and the next good one arrives.
TEST_F(RoundTrip, DamagedValuesAreDroppedAndTheConnectionStays) {
    testkit::BusServer server(BUSSERVER_PATH);
    auto a = connectedClient(server);
    auto b = connectedClient(server);
    QSignalSpy readings(b.get(), &zel::valdrimo::rpc::Client::motor_readings_changed);
    QSignalSpy logs(b.get(), &zel::rpc::Client::log);
    QSignalSpy lost(b.get(), &zel::rpc::Client::is_disconnected);
    b->set_zel_valdrimo_rpc_motor_readings_enabled(true);
    spinFor(300ms);

    const QByteArray hugeCount("\xff\xff\xff\xf0", 4); // a vector "of 4 billion floats"
    // Four damaged payloads are published raw on the same topic before one good value.
    const QByteArray cases[] = {hugeCount, QByteArray(), QByteArray("\x00\x00\x00\x01", 4),
                                QByteArray(200, '\x7f')};
    for (const QByteArray& bad : cases)
        ASSERT_TRUE(a->publishRaw(QStringLiteral("motor_readings"), bad));
    // The good value comes after the bad ones on the same topic, so its arrival shows the
    // subscriber kept reading.
    ASSERT_TRUE(a->set_motor_readings({1.0f}, {2}, {3.0f}, 0.02f));

    ASSERT_TRUE(spinUntil([&] { return readings.count() == 1; }));
    // Argument 1 of motor_readings is the int vector published as {2}.
    EXPECT_EQ(readings.first()[1].value<QVector<int>>(), QVector<int>{2});
    EXPECT_EQ(lost.count(), 0);
    EXPECT_TRUE(b->isConnected());
    int dropped = 0;
    for (const QVariantList& l : logs)
        dropped +=
            l[0].toString().contains(QLatin1String("malformed value on topic motor_readings"));
    // Each of the four damaged payloads must produce exactly one log line naming the topic.
    EXPECT_EQ(dropped, 4);
}

} // namespace
