// Subscriptions by name, subscriber sets, and which values the server hands to late subscribers.

#include "BusFixture.h"

#include "zel/rpc/Catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QSet>

using namespace bustest;
using Client = zel::valdrimo::rpc::Client;
using zel::rpc::ClientInfoSet;

namespace {

// Runs before each test so that every client takes the name "bustest", which the tests below
// expect to see in subscriber sets and client lists.
class Subscription : public ::testing::Test {
protected:
    void SetUp() override { testkit::application("bustest"); }
};

// allTopics must equal each catalogue name plus a "_info" name for each topic with hasInfo. The
// set comparison and the size check together mean no name appears twice. findTopic must return the
// address of the catalogue entry itself.
TEST_F(Subscription, TopicNamesAgreeWithTheCatalogue) {
    TestClient client;
    const QStringList all = client.allTopics();
    QSet<QString> expected;
    for (int i = 0; i < zel::rpc::topicCount(); ++i) {
        const zel::rpc::TopicInfo& t = zel::rpc::topicAt(i);
        expected << QString::fromLatin1(t.name);
        if (t.hasInfo)
            expected << QString::fromLatin1(t.name) + QStringLiteral("_info");
        EXPECT_EQ(zel::rpc::findTopic(QString::fromLatin1(t.name)), &t);
    }
    EXPECT_EQ(QSet<QString>(all.begin(), all.end()), expected);
    EXPECT_EQ(all.size(), expected.size()) << "no name twice";

    struct Case {
        const char* name;
        bool known;
    };
    // setTopicEnabled returns whether the name is known. The "zel_valdrimo_rpc_" prefix is
    // accepted. Matching is case-sensitive. "_info" may be added only once, and only to a topic
    // that has an info set. An empty name and a bare "_info" are refused.
    const Case cases[] = {
        {"odometry", true},
        {"odometry_info", true},
        {"zel_valdrimo_rpc_odometry", true},
        {"zel_valdrimo_rpc_image2_info", true},
        {"start_hotswap", true},
        {"set_odometry_info", false}, // set_odometry has no subscriber set
        {"odometry_info_info", false},
        {"scan4", false},
        {"Odometry", false},
        {"", false},
        {"_info", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client.setTopicEnabled(QString::fromLatin1(c.name), true), c.known) << c.name;

    // Commands are never kept; a few state topics are.
    for (const char* command :
         {"omnidrive", "motor0_setpoint", "set_odometry", "set_shutdown", "start_hotswap",
          "start_motor_debug", "grappler_set_positions", "charger1_clear_error"})
        EXPECT_FALSE(zel::rpc::findTopic(QString::fromLatin1(command))->keepLast) << command;
    // These state topics are kept, so the server can hand their last value to a late subscriber.
    for (const char* state :
         {"controllerinfo", "grappler_servos", "charger2_version", "ea_version"})
        EXPECT_TRUE(zel::rpc::findTopic(QString::fromLatin1(state))->keepLast) << state;
    // findTopic looks up catalogue entries only, so a derived "_info" name returns null even
    // though setTopicEnabled accepts it.
    EXPECT_EQ(zel::rpc::findTopic(QStringLiteral("omnidrive_info")), nullptr);
}

// Each change to the subscribers of gyroscope_ext sends the watcher one new set. Counting
// emissions from 1 to 5 ties each set to exactly one step: enable, two subscribes, a disconnect,
// then an unsubscribe.
TEST_F(Subscription, InfoSetFollowsSubscribersComingAndGoing) {
    testkit::BusServer server(BUSSERVER_PATH);
    auto watcher = connectedClient(server);
    QSignalSpy sets(watcher.get(), &Client::gyroscope_ext_info_changed);
    watcher->set_zel_valdrimo_rpc_gyroscope_ext_info_enabled(true);
    // The first set arrives as soon as the watcher enables the info topic. It is empty because
    // nobody has subscribed yet.
    ASSERT_TRUE(spinUntil([&] { return sets.count() == 1; })) << "the set comes at once on enable";
    EXPECT_TRUE(sets.last()[0].value<ClientInfoSet>().empty());

    auto first = connectedClient(server);
    first->set_zel_valdrimo_rpc_gyroscope_ext_enabled(true);
    ASSERT_TRUE(spinUntil([&] { return sets.count() == 2; }));
    EXPECT_EQ(sets.last()[0].value<ClientInfoSet>().size(), 1u);

    auto second = connectedClient(server);
    second->set_zel_valdrimo_rpc_gyroscope_ext_enabled(true);
    ASSERT_TRUE(spinUntil([&] { return sets.count() == 3; }));
    const ClientInfoSet both = sets.last()[0].value<ClientInfoSet>();
    ASSERT_EQ(both.size(), 2u);
    // Each member carries the name set in SetUp and a positive port.
    for (const zel::rpc::ClientInfo& c : both) {
        EXPECT_EQ(c.name, QStringLiteral("bustest"));
        EXPECT_GT(c.port, 0);
    }

    first.reset(); // disconnection leaves the set
    ASSERT_TRUE(spinUntil([&] { return sets.count() == 4; }));
    EXPECT_EQ(sets.last()[0].value<ClientInfoSet>().size(), 1u);

    second->set_zel_valdrimo_rpc_gyroscope_ext_enabled(false); // and so does unsubscribing
    ASSERT_TRUE(spinUntil([&] { return sets.count() == 5; }));
    EXPECT_TRUE(sets.last()[0].value<ClientInfoSet>().empty());
}

// The clients_connected list must follow clients as they come and go, and it names each client.
TEST_F(Subscription, ServerListsConnectedClients) {
    testkit::BusServer server(BUSSERVER_PATH);
    auto a = connectedClient(server);
    auto b = connectedClient(server);
    QSignalSpy lists(a.get(), &Client::clients_connected_changed);
    a->set_zel_valdrimo_rpc_clients_connected_enabled(true);
    // The server may list a client before that client's name has reached it: wait for the
    // list that holds both by name.
    const auto bothNamed = [&] {
        if (lists.isEmpty())
            return false;
        const auto clients = lists.last()[0].value<QVector<zel::rpc::ClientInfo>>();
        return clients.size() == 2 &&
               std::all_of(clients.begin(), clients.end(), [](const zel::rpc::ClientInfo& c) {
                   return c.name == QStringLiteral("bustest");
               });
    };
    ASSERT_TRUE(spinUntil(bothNamed));

    // No isEmpty check is needed here, because bothNamed has already seen at least one list.
    b.reset();
    ASSERT_TRUE(spinUntil(
        [&] { return lists.last()[0].value<QVector<zel::rpc::ClientInfo>>().size() == 1; }));
}

// The server keeps only the last value of a kept topic. It keeps no command, so a client that
// subscribes later must get the second controllerinfo and the servo list, and none of the three
// commands.
TEST_F(Subscription, LateSubscriberGetsTheLastStateButNeverAStaleCommand) {
    testkit::BusServer server(BUSSERVER_PATH);
    auto daemon = connectedClient(server);
    const QByteArray info("{\"firmware\":\"1.2\"}");
    zel::valdrimo::rpc::GrapplerServoInfo servo;
    servo.found = true;
    servo.id = 3;
    ASSERT_TRUE(daemon->set_controllerinfo(QByteArray("{\"old\":1}")));
    ASSERT_TRUE(daemon->set_controllerinfo(info));
    ASSERT_TRUE(daemon->set_grappler_servos({servo}));
    ASSERT_TRUE(daemon->set_omnidrive(0.3f, 0, 0));
    ASSERT_TRUE(daemon->set_motor1_setpoint(100));
    ASSERT_TRUE(daemon->set_set_odometry(1, 2, 3));
    // The pause gives the server time to take in every value before the late client connects.
    spinFor(300ms);

    auto late = connectedClient(server);
    QSignalSpy infos(late.get(), &Client::controllerinfo_changed);
    QSignalSpy servos(late.get(), &Client::grappler_servos_changed);
    QSignalSpy drive(late.get(), &Client::omnidrive_changed);
    QSignalSpy setpoint(late.get(), &Client::motor1_setpoint_changed);
    QSignalSpy odometry(late.get(), &Client::set_odometry_changed);
    for (const char* t :
         {"controllerinfo", "grappler_servos", "omnidrive", "motor1_setpoint", "set_odometry"})
        ASSERT_TRUE(late->setTopicEnabled(QString::fromLatin1(t), true));
    // After both kept values arrive, the extra wait leaves room for a duplicate or a stale command
    // to show up. Without it, the zero counts below would prove nothing.
    ASSERT_TRUE(spinUntil([&] { return infos.count() == 1 && servos.count() == 1; }));
    spinFor(300ms);
    EXPECT_EQ(infos.count(), 1) << "only the last value";
    EXPECT_EQ(infos.first()[0].toByteArray(), info);
    EXPECT_EQ(servos.first()[0].value<QVector<zel::valdrimo::rpc::GrapplerServoInfo>>().value(0),
              servo);
    EXPECT_EQ(drive.count(), 0);
    EXPECT_EQ(setpoint.count(), 0);
    EXPECT_EQ(odometry.count(), 0);
}

// A publisher does not receive its own value back, and a topic that has been turned off delivers
// nothing.
TEST_F(Subscription, OwnValuesAreNotEchoedAndDisabledTopicsStayQuiet) {
    testkit::BusServer server(BUSSERVER_PATH);
    auto a = connectedClient(server);
    auto b = connectedClient(server);
    QSignalSpy own(a.get(), &Client::bumper_changed);
    QSignalSpy other(b.get(), &Client::bumper_changed);
    a->set_zel_valdrimo_rpc_bumper_enabled(true);
    b->set_zel_valdrimo_rpc_bumper_enabled(true);
    // The publish is repeated inside the loop until b's subscription has reached the server. A
    // single early publish could be lost before that.
    ASSERT_TRUE(spinUntil([&] {
        a->set_bumper(true);
        return other.count() > 0;
    }));
    spinFor(200ms);
    EXPECT_EQ(own.count(), 0);

    // The 200 ms pause lets the unsubscribe reach the server before the spy is cleared and the
    // next value is sent. The 400 ms that follow give any delivery time to show.
    b->set_zel_valdrimo_rpc_bumper_enabled(false);
    spinFor(200ms);
    other.clear();
    ASSERT_TRUE(a->set_bumper(false));
    spinFor(400ms);
    EXPECT_EQ(other.count(), 0);
}

} // namespace
