// Connecting, losing and regaining the server, the local transport, and the log-level topics.

#include "BusFixture.h"

#include "zel/rpc/FrameSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace bustest;
using Client = zel::valdrimo::rpc::Client;

namespace {

// Every test gets the test kit's application named "bustest" first; the log tests below depend on
// that name reaching the server as the publisher's name.
class Connection : public ::testing::Test {
protected:
    void SetUp() override { testkit::application("bustest"); }
};

TEST_F(Connection, RefusedConnectionIsReportedFromTheEventLoopAndRetried) {
    const testkit::HeldPort held; // refused until the server listens on it
    const int port = held.port();
    TestClient client;
    client.setAddress(QStringLiteral("127.0.0.1:%1").arg(port));
    // A retry every 100 ms, so the 600 ms spin below makes several failed attempts that must not
    // add to the one is_disconnected.
    client.setAutoReconnectEnabled(true, 100);
    QSignalSpy up(&client, &Client::is_connected);
    QSignalSpy down(&client, &Client::is_disconnected);

    client.connectToServer(2000);
    EXPECT_EQ(down.count(), 0) << "the outcome must not arrive inside connectToServer";
    EXPECT_FALSE(client.isConnected());
    ASSERT_TRUE(spinUntil([&] { return down.count() == 1; }));
    // A publish is refused with false while there is no connection.
    EXPECT_FALSE(client.set_omnidrive(1, 2, 3)) << "publishing while not connected";

    spinFor(600ms); // several failed retries: still one is_disconnected for the one loss
    EXPECT_EQ(down.count(), 1);
    EXPECT_EQ(up.count(), 0);

    // The server starts on the held port, and the running retries reach it with no further
    // connectToServer call.
    testkit::BusServer server(BUSSERVER_PATH, port);
    ASSERT_TRUE(spinUntil([&] { return up.count() == 1; }))
        << "retry reaches the server once it runs";
    EXPECT_TRUE(client.isConnected());
}

TEST_F(Connection, ConnectionThatIsNeverAcceptedTimesOut) {
    // A listening socket whose accept queue is full: further handshakes go unanswered.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port makes bind pick a free port, which getsockname then reads back into
    // addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    // Four non-blocking connects fill the queue of a backlog of 0; being non-blocking, each
    // returns at once instead of waiting for its handshake.
    for (int i = 0; i < 4; ++i) {
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(f);
    }

    TestClient client;
    client.setAddress(QStringLiteral("127.0.0.1:%1").arg(ntohs(addr.sin_port)));
    QSignalSpy up(&client, &Client::is_connected);
    QSignalSpy down(&client, &Client::is_disconnected);
    QSignalSpy logs(&client, &Client::log);
    // The 300 ms timeout is what must end the attempt; without auto reconnect there is one
    // is_disconnected and no is_connected.
    client.connectToServer(300);
    EXPECT_TRUE(spinUntil([&] { return down.count() == 1; }));
    EXPECT_EQ(up.count(), 0);
    bool timedOut = false;
    // The first argument of the log signal is the text, and any log line that contains "timed out"
    // counts.
    for (const QVariantList& l : logs)
        timedOut |= l[0].toString().contains(QLatin1String("timed out"));
    EXPECT_TRUE(timedOut);

    for (int f : fillers)
        ::close(f);
    ::close(fd);
}

TEST_F(Connection, DisconnectAlwaysLeadsToIsDisconnected) {
    testkit::BusServer server(BUSSERVER_PATH);
    struct Case {
        const char* when;
        bool waitForConnection;
    };
    for (const Case& c : {Case{"while connecting", false}, Case{"while connected", true}}) {
        SCOPED_TRACE(c.when);
        TestClient client;
        client.setAddress(QString::fromStdString(server.address()));
        // A 50 ms retry interval, so a reconnect after the explicit disconnect would surely show
        // within the 400 ms spin below.
        client.setAutoReconnectEnabled(true, 50);
        QSignalSpy up(&client, &Client::is_connected);
        QSignalSpy down(&client, &Client::is_disconnected);
        client.connectToServer(2000);
        // In the "while connecting" case the disconnect comes right after connectToServer, before
        // the handshake can end, so is_connected must stay at zero.
        if (c.waitForConnection) {
            ASSERT_TRUE(spinUntil([&] { return up.count() == 1; }));
        }
        client.disconnectFromServer();
        EXPECT_FALSE(client.isConnected());
        ASSERT_TRUE(spinUntil([&] { return down.count() == 1; }));
        spinFor(400ms); // no reconnection after an explicit disconnect
        EXPECT_EQ(down.count(), 1);
        EXPECT_EQ(up.count(), c.waitForConnection ? 1 : 0);
        EXPECT_FALSE(client.isConnected());
        // Publishing after the disconnect must be refused.
        EXPECT_FALSE(client.set_gyroscope(1, 2));
    }
    // Also without any connection to drop.
    TestClient idle;
    QSignalSpy down(&idle, &Client::is_disconnected);
    idle.disconnectFromServer();
    // A client that never connected still reports is_disconnected, though only from the event
    // loop, never inside disconnectFromServer.
    EXPECT_EQ(down.count(), 0);
    EXPECT_TRUE(spinUntil([&] { return down.count() == 1; }));
}

// Server killed and started again on the same port while two clients run: both report the
// loss once, reconnect, get their subscriptions back and see every value exactly once.
TEST_F(Connection, ClientsSurviveAServerRestart) {
    // The server is held by pointer so that it can be killed and replaced by a new one on the same
    // port.
    auto server = std::make_unique<testkit::BusServer>(BUSSERVER_PATH);
    const int port = server->port();
    TestClient a, b;
    for (TestClient* c : {&a, &b}) {
        c->setAddress(QString::fromStdString(server->address()));
        c->setAutoReconnectEnabled(true, 200);
    }
    // Enabled before the first connection: remembered and sent on every connection.
    b.set_zel_valdrimo_rpc_omnidrive_enabled(true);
    // Values of the _info topic arrive without anyone publishing them, here after each connection,
    // so a rise in infos shows the subscription reached that server.
    b.set_zel_valdrimo_rpc_gyroscope_ext_info_enabled(true);
    QSignalSpy aUp(&a, &Client::is_connected), aDown(&a, &Client::is_disconnected);
    QSignalSpy bUp(&b, &Client::is_connected), bDown(&b, &Client::is_disconnected);
    QSignalSpy drive(&b, &Client::omnidrive_changed);
    QSignalSpy infos(&b, &Client::gyroscope_ext_info_changed);
    a.connectToServer(2000);
    b.connectToServer(2000);
    ASSERT_TRUE(
        spinUntil([&] { return aUp.count() == 1 && bUp.count() == 1 && infos.count() >= 1; }));
    ASSERT_TRUE(spinUntil([&] {
        // The value is published again on each spin because b's omnidrive subscription may not yet
        // be in place at the server.
        a.set_omnidrive(0.5f, 0, 0);
        return drive.count() > 0;
    }));
    // Repeats still on their way from the loop above are let in and then cleared, so they cannot
    // count among the 20 values later.
    spinFor(200ms);
    drive.clear();

    server->kill();
    ASSERT_TRUE(spinUntil([&] { return aDown.count() == 1 && bDown.count() == 1; }));
    // This value is refused, not queued: the count of exactly 20 below would fail if it were
    // delivered after the reconnect.
    EXPECT_FALSE(a.set_omnidrive(1, 0, 0));
    // Nothing comes while the server is down; the new server may answer b's subscription
    // before a has reconnected.
    infos.clear();
    // With retries every 200 ms, some attempts fail while no server listens.
    spinFor(500ms);
    server = std::make_unique<testkit::BusServer>(BUSSERVER_PATH, port);
    // The new server must really hold the old port, or the clients' retries would never find it.
    ASSERT_EQ(server->port(), port);
    ASSERT_TRUE(spinUntil([&] { return aUp.count() == 2 && bUp.count() == 2; }));
    ASSERT_TRUE(spinUntil([&] { return infos.count() >= 1; })) << "_info subscription restored";

    for (int i = 1; i <= 20; ++i)
        ASSERT_TRUE(a.set_omnidrive(float(i), 0, 0));
    ASSERT_TRUE(spinUntil([&] { return drive.count() >= 20; }));
    spinFor(300ms);
    ASSERT_EQ(drive.count(), 20) << "no value twice, and nothing from the time the server was down";
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(drive[i][0].toFloat(), float(i + 1));
    EXPECT_EQ(aDown.count(), 1);
    EXPECT_EQ(bDown.count(), 1);
}

// Small commands must not wait for the peer's delayed acknowledgement.
TEST_F(Connection, TcpConnectionHasNoDelaySet) {
    testkit::BusServer server(BUSSERVER_PATH);
    auto client = connectedClient(server);
    // The server runs as its own process, so the only socket here whose peer is the server's port
    // is the client's, and exactly one must be found.
    int found = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != server.port())
            continue;
        int noDelay = 0;
        len = sizeof noDelay;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
        // TCP_NODELAY is on when the option reads back as nonzero.
        EXPECT_NE(noDelay, 0);
        ++found;
    }
    EXPECT_EQ(found, 1);
}

TEST_F(Connection, LocalTransportIsUsedForALocalServer) {
    testkit::BusServer server(BUSSERVER_PATH);
    // Both the numeric loopback address and the name "localhost" must count as a local server.
    for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
        SCOPED_TRACE(host.toStdString());
        TestClient local;
        local.setAddress(QStringLiteral("%1:%2").arg(host).arg(server.port()));
        local.setLocalIPCEnabled(true);
        QSignalSpy up(&local, &Client::is_connected);
        local.connectToServer(2000);
        ASSERT_TRUE(spinUntil([&] { return up.count() == 1; }));

        auto tcp = connectedClient(server);
        QSignalSpy got(tcp.get(), &Client::gyroscope_changed);
        tcp->set_zel_valdrimo_rpc_gyroscope_enabled(true);
        // The local client publishes again on each spin until the TCP subscriber's subscription is
        // in place.
        ASSERT_TRUE(spinUntil([&] {
            local.set_gyroscope(1.0, 0.5);
            return got.count() > 0;
        }));
        // The server names a local peer by its process id where a TCP peer has its port.
        EXPECT_EQ(got.first()[2].value<zel::rpc::ClientInfo>().port, int(::getpid()));
    }
}

TEST_F(Connection, LogLevelTopicReachesOnlyItsAddressee) {
    testkit::BusServer server(BUSSERVER_PATH);
    auto a = connectedClient(server);
    auto b = connectedClient(server);
    QSignalSpy levels(b.get(), &zel::rpc::Client::logLevelChanged);
    QSignalSpy topic(b.get(), &Client::set_log_level_changed);
    b->set_zel_valdrimo_rpc_set_log_level_enabled(true);
    // The warm-up goes to the publisher name "nobody", which is not b's name, so no level change
    // may follow from it.
    ASSERT_TRUE(spinUntil([&] {
        a->set_set_log_level(QStringLiteral("nobody"), 0);
        return topic.count() > 0;
    }));
    spinFor(200ms);
    topic.clear();
    ASSERT_EQ(levels.count(), 0);

    struct Case {
        QString publisher;
        int level;
        bool forUs;
    };
    // An empty name reaches every client, "bustest" matches b's application name, and "drivecore"
    // and "BUSTEST" do not, which shows the match is exact, case included.
    const Case cases[] = {{QString(), 3, true},
                          {QStringLiteral("bustest"), 1, true},
                          {QStringLiteral("drivecore"), 2, false},
                          {QStringLiteral("BUSTEST"), 2, false}};
    for (const Case& c : cases)
        ASSERT_TRUE(a->set_set_log_level(c.publisher, c.level));
    // Every message still reaches b as a topic value; only the two addressed to b change its
    // level, and they do so in the order 3, then 1.
    ASSERT_TRUE(spinUntil([&] { return topic.count() == 4; }));
    spinFor(100ms);
    ASSERT_EQ(levels.count(), 2);
    EXPECT_EQ(levels[0][0].toInt(), 3);
    EXPECT_EQ(levels[1][0].toInt(), 1);
}

TEST_F(Connection, SetLogPublishesTheLogTopicUnderTheApplicationName) {
    testkit::BusServer server(BUSSERVER_PATH);
    auto a = connectedClient(server);
    auto b = connectedClient(server);
    QSignalSpy logs(b.get(), &Client::log_changed);
    b->set_zel_valdrimo_rpc_log_enabled(true);
    ASSERT_TRUE(spinUntil([&] {
        // The text carries non-ASCII characters so that they must come through unchanged; it is
        // published again until b's subscription is in place.
        a->set_log(QStringLiteral("Motor0 3000 – über"), 2);
        return logs.count() > 0;
    }));
    EXPECT_EQ(logs.first()[0].toString(), QStringLiteral("bustest"));
    EXPECT_EQ(logs.first()[1].toString(), QStringLiteral("Motor0 3000 – über"));
    EXPECT_EQ(logs.first()[2].toInt(), 2);
}

} // namespace

// The owner of a socket may destroy it from inside one of its callbacks (the server drops a
// client from its failure callback) and go on using what the callback captured; that must not
// read the freed callback. Shows under the sanitizer build.
TEST(FrameSocketCallbacks, ACallbackMayDestroyItsSocketAndGoOnWithItsCaptures) {
    testkit::application("bustest");
    enum class Event { Readable, Failed };
    for (const Event event : {Event::Readable, Event::Failed}) {
        SCOPED_TRACE(event == Event::Readable ? "readable" : "failed");
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        QObject context;
        auto sock = std::make_unique<zel::rpc::wire::FrameSocket>(fds[0], &context);
        int seen = 0;
        // The callback captures sock by reference and a 200-character string by value; after
        // sock.reset() destroys the socket that holds the callback, it still reads text, so seen
        // ends at exactly 200 only if that read worked.
        const auto callback = [&sock, &seen, text = QString(200, QLatin1Char('x'))] {
            sock.reset();
            seen += text.size();
        };
        if (event == Event::Readable) {
            sock->onReadable(callback);
            // A byte written at the peer makes the FrameSocket's end readable.
            ASSERT_EQ(::write(fds[1], "x", 1), 1);
        } else {
            // The failure callback takes a message, so it wraps the shared callback.
            sock->onFailed([callback](const QString&) { callback(); });
            ::close(fds[1]);
            // -1 marks the peer as closed, so the clean-up below skips it.
            fds[1] = -1;
            // Writing and flushing after the peer has closed is what must end in the failure
            // callback.
            sock->write(zel::rpc::wire::encodeHello(QStringLiteral("gone")));
            sock->flush();
        }
        EXPECT_TRUE(spinUntil([&] { return seen > 0; }));
        EXPECT_EQ(seen, 200);
        // The socket is gone only because the callback ran reset on it.
        EXPECT_EQ(sock, nullptr);
        if (fds[1] >= 0)
            ::close(fds[1]);
    }
}
