// A delivered value carries when its publisher sent it, so that a subscriber ages a command from
// its sending: a value that waited in a stalled bus server does not look new when it comes.

#include "BusFixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

using namespace bustest;
using std::chrono::steady_clock;
using zel::rpc::ClientInfo;

namespace {

// Subscribes to omnidrive, recording the sender and the time of arrival of each value; true
// once the subscription is in place, as the publisher sees it.
bool subscribe(TestClient& publisher, TestClient& subscriber, std::vector<ClientInfo>& senders,
               std::vector<steady_clock::time_point>& arrivals) {
    QObject::connect(&subscriber, &TestClient::omnidrive_changed,
                     [&](float, float, float, const ClientInfo& sender) {
                         senders.push_back(sender);
                         arrivals.push_back(steady_clock::now());
                     });
    subscriber.set_zel_valdrimo_rpc_omnidrive_enabled(true);
    QSignalSpy subscribers(&publisher, &TestClient::omnidrive_info_changed);
    publisher.set_zel_valdrimo_rpc_omnidrive_info_enabled(true);
    return spinUntil([&] {
        return !subscribers.isEmpty() &&
               !subscribers.last().at(0).value<zel::rpc::ClientInfoSet>().isEmpty();
    });
}

} // namespace

// On the server's host the publisher's stamp is taken up to the value's arrival in the server's
// socket, so a value published while the server is stopped counts from no later than its publish
// call, and from no earlier than the server's last look at the socket before the stop.
TEST(SendTime, AValueThatWaitedInAStoppedServerCountsFromNoLaterThanItsPublishing) {
    testkit::application("bustest");
    for (bool local : {false, true}) {
        SCOPED_TRACE(local ? "local socket" : "TCP");
        testkit::BusServer server(BUSSERVER_PATH);
        auto publisher = connectedClient(server, local);
        auto subscriber = connectedClient(server, local);
        std::vector<ClientInfo> senders;
        std::vector<steady_clock::time_point> arrivals;
        ASSERT_TRUE(subscribe(*publisher, *subscriber, senders, arrivals));

        const pid_t pid = server.process().pid();
        const auto stopping = steady_clock::now();
        server.process().signal(SIGSTOP);
        ASSERT_TRUE(testkit::waitUntil([&] { return testkit::processState(pid) == 'T'; }));
        ASSERT_TRUE(publisher->set_omnidrive(0.4f, 0.0f, 0.0f));
        const auto published = steady_clock::now();
        // The server stays stopped for a while with the value in its socket (the stall is what
        // the test makes, not a wait for something to happen).
        spinFor(300ms);
        const auto resumed = steady_clock::now();
        server.process().signal(SIGCONT);
        ASSERT_TRUE(spinUntil([&] { return !senders.empty(); }));

        ASSERT_EQ(senders.size(), 1u);
        EXPECT_EQ(senders[0].name, QStringLiteral("bustest"));
        EXPECT_LE(senders[0].sent, published);
        EXPECT_GE(senders[0].sent, stopping - 100ms) << "the server looks every 10 ms";
        EXPECT_GE(arrivals[0], resumed);
    }
}

// A client on another host learns the server's clock at connecting and stamps its values on it:
// a value held on the way, by a link that is down, counts from its publish call (within the
// exchange's round trip), not from when it got through. (That a stamp is never taken where it makes
// a value younger than its arrival is the server's part, tested with it.)
TEST(SendTime, AValueHeldOnTheWayFromAnotherHostCarriesItsPublishCall) {
    testkit::application("bustest");
    std::string why =
        testkit::ownNetwork({testkit::AnotherHost::server, testkit::AnotherHost::client});
    if (why.empty())
        why = testkit::anotherHostLink(true);
    if (!why.empty())
        GTEST_SKIP() << why;
    testkit::BusServer server(BUSSERVER_PATH, 0, testkit::in(30), {{"-listen=0.0.0.0:0"}, {}, {}});
    auto publisher = connectedClient(
        server, false,
        QStringLiteral("%1:%2").arg(testkit::AnotherHost::server).arg(server.port()));
    auto subscriber = connectedClient(server, true);
    std::vector<ClientInfo> senders;
    std::vector<steady_clock::time_point> arrivals;
    // The answer to the publisher's clock request, sent at connecting, comes before the
    // subscription's.
    ASSERT_TRUE(subscribe(*publisher, *subscriber, senders, arrivals));
    ASSERT_EQ(testkit::anotherHostLink(false), "");
    const auto before = steady_clock::now();
    ASSERT_TRUE(publisher->set_omnidrive(0.4f, 0.0f, 0.0f));
    const auto published = steady_clock::now();
    // The outage is what the test makes, not a wait for something to happen.
    spinFor(500ms);
    const auto restored = steady_clock::now();
    ASSERT_EQ(testkit::anotherHostLink(true), "");
    ASSERT_TRUE(spinUntil([&] { return !senders.empty(); }));

    ASSERT_EQ(senders.size(), 1u);
    EXPECT_GE(arrivals[0], restored);
    // Never earlier than the publish call; later by at most the round trip of the clock
    // exchange, which is far below the outage (this allows 100 ms of it).
    EXPECT_GE(senders[0].sent, before);
    EXPECT_LE(senders[0].sent, published + 100ms);
}
