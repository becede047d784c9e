// busprobe echo with a count, when several messages reach it in one read from the server.
#include "qtkit.h"
#include "testkit.h"

#include "zel/valdrimo/rpc/Client.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using Bus = zel::valdrimo::rpc::Client;
using zel::rpc::ClientInfo;
using zel::rpc::ClientInfoSet;

namespace {

QCoreApplication& app() {
    return testkit::application("counttest");
}

using testkit::spinUntil;

} // namespace

// The count ends the run with the message that reaches it: messages that arrived together with
// it are not printed any more.
TEST(EchoCount, MessagesOfOneBurstStopAtTheCount) {
    app();
    testkit::BusServer server(BUSSERVER_PATH);
    ASSERT_TRUE(server.listening()) << server.process().output();
    Bus peer;
    peer.setAddress(QString::fromStdString(server.address()));
    peer.connectToServer(2000);
    ASSERT_TRUE(spinUntil([&] { return peer.isConnected(); }, testkit::in(30)));

    for (int count : {1, 3}) {
        testkit::Sandbox box;
        testkit::Process probe(
            box, BUSPROBE_PATH,
            {"echo", "set_shutdown", std::to_string(count), "-server=" + server.address()},
            {{}, box.root()});

        // Wait until busprobe listens, then send a burst that arrives in few reads.
        bool listening = false;
        auto watch =
            QObject::connect(&peer, &Bus::set_shutdown_info_changed, [&](const ClientInfoSet& set) {
                for (const ClientInfo& i : set)
                    listening = listening || i.name == "busprobe";
            });
        peer.setTopicEnabled("set_shutdown_info", true);
        ASSERT_TRUE(spinUntil([&] { return listening; }, testkit::in(30)));
        QObject::disconnect(watch);
        peer.setTopicEnabled("set_shutdown_info", false);
        for (int i = 0; i < 50; ++i)
            peer.set_set_shutdown(true);

        std::optional<int> code;
        ASSERT_TRUE(spinUntil(
            [&] {
                return (code = probe.waitForExit(testkit::in(std::chrono::milliseconds(0))))
                           ? true
                           : false;
            },
            testkit::in(30)));
        probe.waitForOutputClosed(testkit::in(10));
        EXPECT_EQ(code, 0);
        std::string expected;
        for (int i = 0; i < count; ++i)
            expected += "set_shutdown true\n";
        EXPECT_EQ(probe.stdoutText(), expected) << "count " << count;
    }
}
