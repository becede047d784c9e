// A delivered value carries when its publisher sent it, so that a subscriber ages a command from
// its sending: a value that waited in a stalled bus server does not look new when it comes.

#include "BusFixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

using namespace bustest;
using std::chrono::steady_clock;
using zel::rpc::ClientInfo;

TEST(SendTime, AValueThatWaitedInAStoppedServerCarriesItsPublishersSendTime) {
    testkit::application("bustest");
    for (bool local : {false, true}) {
        SCOPED_TRACE(local ? "local socket" : "TCP");
        testkit::BusServer server(BUSSERVER_PATH);
        auto publisher = connectedClient(server, local);
        auto subscriber = connectedClient(server, local);
        std::vector<ClientInfo> senders;
        std::vector<steady_clock::time_point> arrivals;
        QObject::connect(subscriber.get(), &TestClient::omnidrive_changed,
                         [&](float, float, float, const ClientInfo& sender) {
                             senders.push_back(sender);
                             arrivals.push_back(steady_clock::now());
                         });
        subscriber->set_zel_valdrimo_rpc_omnidrive_enabled(true);
        // The subscription is in place once the publisher sees it.
        QSignalSpy subscribers(publisher.get(), &TestClient::omnidrive_info_changed);
        publisher->set_zel_valdrimo_rpc_omnidrive_info_enabled(true);
        ASSERT_TRUE(spinUntil([&] {
            return !subscribers.isEmpty() &&
                   !subscribers.last().at(0).value<zel::rpc::ClientInfoSet>().isEmpty();
        }));

        const pid_t pid = server.process().pid();
        server.process().signal(SIGSTOP);
        ASSERT_TRUE(testkit::waitUntil([&] { return testkit::processState(pid) == 'T'; }));
        const auto before = steady_clock::now();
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
        EXPECT_GE(senders[0].sent, before);
        EXPECT_LE(senders[0].sent, published);
        EXPECT_GE(arrivals[0], resumed);
    }
}
