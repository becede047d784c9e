// Parts of the robot API that need no bus server: addresses, the inbox between the bus thread
// and the pump, the calls that refuse their arguments, and a connection's link on its own.

#include "Internal.h"
#include "testkit.h"
#include "zel/valdrimo/api2/Robot.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <cmath>
#include <limits>
#include <sys/socket.h>

using namespace zel::valdrimo::api2;

TEST(Api2Address, TextsThatAreAddresses) {
    const struct {
        const char* text;
        const char* address;
    } cases[] = {
        {"", "127.0.0.1:12080"},
        {"  ", "127.0.0.1:12080"},
        {"127.0.0.1", "127.0.0.1:12080"},
        {"127.0.0.1:4711", "127.0.0.1:4711"},
        {" robot-7.local:65535 ", "robot-7.local:65535"},
        {"localhost", "localhost:12080"},
        {"[::1]:9000", "[::1]:9000"},
        {"::1", "[::1]:12080"},
        {"[::1]", "[::1]:12080"},
    };
    for (const auto& c : cases) {
        Com com;
        com.setAddress(c.text);
        EXPECT_EQ(com.address(), c.address) << '"' << c.text << '"';
    }
}

TEST(Api2Address, TextsThatAreNoAddressThrowAndKeepTheOldOne) {
    const char* const cases[] = {
        "127.0.0.1:",     "127.0.0.1:0",   "127.0.0.1:65536", "127.0.0.1:12a", "127.0.0.1:-5",
        ":12080",         "robot 1",       "robot_1",         "999.1.1.1",     "1.2.3",
        "[::1",           "[::1]x",        "[127.0.0.1]:80",  "1:2:3:zz",      "-robot",
        "host:1:2:3:4:5", "http://robot/",
    };
    for (const char* text : cases) {
        Com com;
        com.setAddress("127.0.0.1:5000");
        try {
            com.setAddress(text);
            ADD_FAILURE() << "accepted \"" << text << '"';
        } catch (const ValdrimoException& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
        EXPECT_EQ(com.address(), "127.0.0.1:5000") << text;
    }
}

TEST(Api2Arguments, RefusedCallsThrowAndSendNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const int eight[8] = {1, 0, 1, 0, 1, 0, 1, 0};
    Com com; // never connected: a call that were accepted would simply be dropped
    OmniDrive drive;
    DigitalOutputArray outputs;
    RelayArray relays;
    Charger charger;
    EXPECT_THROW(drive.setVelocity(nan, 0, 0), ValdrimoException);
    EXPECT_THROW(drive.setVelocity(0, inf, 0), ValdrimoException);
    EXPECT_THROW(drive.setVelocity(0, 0, -inf), ValdrimoException);
    EXPECT_NO_THROW(drive.setVelocity(0, 0, 0));
    EXPECT_THROW(outputs.setValues(eight, 7), ValdrimoException);
    EXPECT_THROW(outputs.setValues(eight, 9), ValdrimoException);
    EXPECT_THROW(outputs.setValues(nullptr, 8), ValdrimoException);
    EXPECT_NO_THROW(outputs.setValues(eight, 8));
    EXPECT_THROW(relays.setValues(eight, 3), ValdrimoException);
    EXPECT_NO_THROW(relays.setValues(eight, 2));
    EXPECT_THROW(charger.setChargerNumber(3), ValdrimoException);
    EXPECT_THROW(charger.setChargerNumber(-1), ValdrimoException);
    EXPECT_EQ(charger.chargerNumber(), 0);
}

namespace {
using namespace zel::valdrimo::api2::detail;

Entry data(Topic topic, unsigned int channel, bool value) {
    Entry e;
    e.message.key = Key{topic, channel};
    e.message.value = value;
    return e;
}
} // namespace

TEST(Api2Inbox, StateKeepsTheNewestBumperAndConnectionEventsQueue) {
    Inbox inbox(256);
    Entry closed;
    closed.kind = Entry::Closed;
    Entry connected;
    connected.kind = Entry::Connected;

    inbox.push(data(Topic::DistanceSensors, 0, false));
    inbox.push(data(Topic::Bumper, 0, true));
    inbox.push(closed);
    inbox.push(data(Topic::Bumper, 0, false));
    inbox.push(data(Topic::ChargerInfo, 1, false));
    inbox.push(data(Topic::ChargerInfo, 2, false));
    inbox.push(connected);
    inbox.push(data(Topic::DistanceSensors, 0, true)); // replaces the first
    inbox.push(data(Topic::ChargerInfo, 1, true));     // replaces charger 1 only

    std::vector<std::string> got;
    for (const Entry& e : inbox.take()) {
        if (e.kind != Entry::Data) {
            got.push_back(e.kind == Entry::Connected ? "connected" : "closed");
            continue;
        }
        got.push_back(std::to_string(int(e.message.key.topic)) + "/" +
                      std::to_string(e.message.key.channel) + "=" +
                      std::to_string(std::get<bool>(e.message.value)));
    }
    const std::string bumper = std::to_string(int(Topic::Bumper));
    const std::string charger = std::to_string(int(Topic::ChargerInfo));
    const std::string distance = std::to_string(int(Topic::DistanceSensors));
    EXPECT_EQ(
        got, (std::vector<std::string>{bumper + "/0=1", "closed", bumper + "/0=0", charger + "/2=0",
                                       "connected", distance + "/0=1", charger + "/1=1"}));
    EXPECT_TRUE(inbox.take().empty());
}

TEST(Api2Inbox, FullInboxDropsTheOldest) {
    Inbox inbox(4);
    for (int i = 0; i < 10; ++i)
        inbox.push(data(Topic::Bumper, 0, i % 2 == 1));
    const std::deque<Entry> left = inbox.take();
    ASSERT_EQ(left.size(), 4u);
    EXPECT_EQ(inbox.dropped(), 6u);
    EXPECT_FALSE(std::get<bool>(left.front().message.value)); // i = 6
    EXPECT_TRUE(std::get<bool>(left.back().message.value));   // i = 9
}

// On the bus thread a client call may report a lost connection inside the call: a write that
// fails at once. The link must take that report while it tells the client its streams (it once
// held its own lock there, and the bus thread stopped for good when a test's server went away).
TEST(Api2Link, AConnectionLostInsideAClientCallIsReported) {
    static int argc = 1;
    static char name[] = "api2unittest";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));

    // This thread stands for the bus thread: the client lives here and only the calls below run
    // its event loop.
    Link link;
    link.address = QStringLiteral("127.0.0.1:%1").arg(server.serverPort());
    link.createClient();
    link.client->connectToServer(2000);
    QTcpSocket* peer = nullptr;
    const testkit::Deadline deadline = testkit::in(30);
    while ((!peer || !link.live) && testkit::Clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!peer && server.hasPendingConnections())
            peer = server.nextPendingConnection();
    }
    ASSERT_TRUE(peer && link.live);
    link.inbox.take();

    // The server resets the connection; without a pass of the event loop the client learns of it
    // from its next write.
    const struct linger reset = {1, 0};
    ASSERT_EQ(
        ::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset),
        0);
    peer->abort();
    for (int i = 0; link.live && testkit::Clock::now() < deadline; ++i) {
        link.streams = i % 2 == 0 ? std::set<Key>{Key{Topic::Image, 0}} : std::set<Key>{};
        link.syncStreams();
    }
    EXPECT_FALSE(link.live);
    bool closed = false;
    for (const Entry& entry : link.inbox.take())
        closed = closed || entry.kind == Entry::Closed;
    EXPECT_TRUE(closed);
    link.deleteClient();
}
