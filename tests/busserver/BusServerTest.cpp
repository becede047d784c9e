#include "RawClient.h"

#include "frozenfs.h"
#include "testkit.h"

#include <QDataStream>
#include <QVector>
#include <QtEndian>

#include <gtest/gtest.h>

#include <linux/sockios.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iterator>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using zel::rpc::ClientInfo;
using zel::rpc::ClientInfoSet;
using zel::rpc::wire::Kind;
using zel::rpc::wire::Message;
namespace wire = zel::rpc::wire;

namespace {

// The server on a port of its own choosing, so that tests run in parallel.
class Server {
public:
    // wrapper: a program (and its arguments) that runs the server, e.g. to limit it.
    explicit Server(std::vector<std::string> env = {}, std::vector<std::string> wrapper = {})
        : m_server(BUSSERVER_PATH, 0, testkit::in(30),
                   {{"-v"}, std::move(env), std::move(wrapper)}) {
        // Only on the address it was given.
        const std::string line = "listening on " + m_server.address() + "\n";
        if (!m_server.listening() ||
            m_server.process().stdoutText().find(line) == std::string::npos)
            throw std::runtime_error("server did not start: " + m_server.process().output());
    }
    quint16 port() const { return quint16(m_server.port()); }
    testkit::Process& process() { return m_server.process(); }

    // User and system CPU time the server has used so far.
    double cpuSeconds() const { return testkit::processStat(m_server.process().pid()).cpuSeconds; }

    long rssKiB() const { return testkit::residentKb(m_server.process().pid()); }

private:
    testkit::BusServer m_server;
};

// The server on every address (testkit::AnotherHost::server too, for a test in a network of its
// own), with a subscriber of omnidrive on its local socket.
struct ServerOnEveryAddress {
    ServerOnEveryAddress()
        : bus(BUSSERVER_PATH, 0, testkit::in(30), {{"-listen=0.0.0.0:0", "-v"}, {}, {}}),
          port(bus.listening() ? quint16(bus.port()) : 0) {
        if (!bus.listening())
            throw std::runtime_error("server did not start: " + bus.process().output());
        listener = std::make_unique<RawClient>(port, "listener", RawClient::Transport::Local);
        listener->enable("omnidrive");
        listener->sync();
    }
    testkit::BusServer bus;
    const quint16 port;
    std::unique_ptr<RawClient> listener;
};

ClientInfo tcpClient(const RawClient& c, const QString& name) {
    return ClientInfo(QHostAddress("127.0.0.1"), c.localPort(), name);
}

Message expectNext(RawClient& c, Kind kind, const QString& topic) {
    auto m = c.next();
    if (!m) {
        ADD_FAILURE() << "nothing arrived, expected " << topic.toStdString();
        return Message();
    }
    EXPECT_EQ(int(m->kind), int(kind));
    EXPECT_EQ(m->topic, topic);
    return *m;
}

ClientInfoSet clientsIn(const Message& m) {
    // busprobe reads clients_connected as a vector of clients.
    QVector<ClientInfo> clients;
    QDataStream in(m.payload);
    in.setVersion(QDataStream::Qt_5_15);
    in >> clients;
    EXPECT_EQ(in.status(), QDataStream::Ok);
    EXPECT_TRUE(in.atEnd());
    return ClientInfoSet(clients.begin(), clients.end());
}

} // namespace

TEST(BusServer, RoutesToSubscribersOnlyStampedWithTheSenderAndNeverEchoes) {
    Server server;
    RawClient alice(server.port(), QString::fromUtf8("älice"));
    RawClient bob(server.port(), "bob");
    RawClient carol(server.port(), "carol");
    alice.enable("omnidrive");
    bob.enable("omnidrive");
    carol.enable("image0");
    for (RawClient* c : {&alice, &bob, &carol})
        EXPECT_TRUE(c->sync().empty());

    const QByteArray drive = payloadOf(0.5f, -0.25f, 1.0f);
    alice.publish("omnidrive", drive);
    const Message atBob = expectNext(bob, Kind::Deliver, "omnidrive");
    EXPECT_EQ(atBob.payload, drive);
    EXPECT_EQ(atBob.sender, tcpClient(alice, QString::fromUtf8("älice")));

    // Alice's own value never comes back: the next thing she sees is Bob's answer.
    bob.publish("omnidrive", payloadOf(0.0f, 0.0f, 0.0f));
    const Message atAlice = expectNext(alice, Kind::Deliver, "omnidrive");
    EXPECT_EQ(atAlice.sender, tcpClient(bob, "bob"));

    // Carol subscribed to images only.
    alice.publish("image0", "jpeg");
    EXPECT_EQ(expectNext(carol, Kind::Deliver, "image0").payload, "jpeg");

    // After disabling, Bob gets nothing more of the topic.
    bob.enable("omnidrive", false);
    bob.enable("image0");
    bob.sync();
    alice.publish("omnidrive", drive);
    alice.publish("image0", "second");
    EXPECT_EQ(expectNext(bob, Kind::Deliver, "image0").payload, "second");
}

TEST(BusServer, LocalSocketClientsShareTheBusWithTcpClients) {
    Server server;
    RawClient viaTcp(server.port(), "tcp");
    RawClient viaLocal(server.port(), "local", RawClient::Transport::Local);
    viaLocal.enable("omnidrive");
    viaLocal.sync();
    viaTcp.publish("omnidrive", "x");
    EXPECT_EQ(expectNext(viaLocal, Kind::Deliver, "omnidrive").sender, tcpClient(viaTcp, "tcp"));

    viaTcp.enable("omnidrive");
    viaTcp.sync();
    viaLocal.publish("omnidrive", "y");
    const Message m = expectNext(viaTcp, Kind::Deliver, "omnidrive");
    EXPECT_EQ(m.sender, ClientInfo(QHostAddress("127.0.0.1"), int(::getpid()), "local"));
}

// A publisher's send time goes on as it came when it is a past time of this host's clock (the
// publisher is on this host); one ahead of the server's clock, or none, becomes the value's
// arrival, which the log tells once per client.
TEST(BusServer, PassesOnASendTimeOfThisHostsClockButNeverOneAheadOfIt) {
    Server server;
    RawClient publisher(server.port(), "odd clock");
    RawClient listener(server.port(), "listener", RawClient::Transport::Local);
    listener.enable("omnidrive");
    listener.sync();
    const qint64 now = wire::clockNow();
    const struct {
        const char* what;
        qint64 sent;
        bool passed;
    } cases[] = {
        {"two seconds ago", std::max<qint64>(1, now - 2'000'000'000), true},
        {"an hour ahead", now + 3'600'000'000'000, false},
        {"no stamp", 0, false},
        {"negative", -1, false},
        {"the highest", std::numeric_limits<qint64>::max(), false},
        {"the lowest", std::numeric_limits<qint64>::min(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qint64 before = wire::clockNow();
        publisher.send(wire::encodePublish("omnidrive", payloadOf(1.0f, 0.0f, 0.0f), c.sent));
        const Message m = expectNext(listener, Kind::Deliver, "omnidrive");
        if (c.passed) {
            EXPECT_EQ(m.sent, c.sent);
        } else {
            // The arrival, as the server's watch of the socket (every 10 ms) bounds it; this
            // allows 90 ms of a loaded machine.
            EXPECT_GE(m.sent, before - 100'000'000);
            EXPECT_LE(m.sent, wire::clockNow());
        }
    }
    // Records are written in order: once the next client's is there, all of the first's are.
    RawClient marker(server.port(), "marker");
    marker.send(wire::encodePublish("omnidrive", payloadOf(0.0f, 0.0f, 0.0f), 0));
    expectNext(listener, Kind::Deliver, "omnidrive");
    ASSERT_TRUE(server.process().waitForStderr("\"marker\".* not a past time of this host",
                                               testkit::in(30)));
    std::istringstream err(server.process().stderrText());
    int reports = 0;
    for (std::string line; std::getline(err, line);)
        reports += line.find("\"odd clock\"") != std::string::npos &&
                   line.find("sends values stamped") != std::string::npos;
    EXPECT_EQ(reports, 1) << server.process().stderrText();
}

// A value counts as sent no later than when its first byte arrived, whatever the server was
// doing meanwhile. Stopped, the server gets to values that waited in its socket; a value trickled
// in pieces is as old as its first piece. A client on another host shares no clock with the
// server, so a stamp it gives in a Publish is never taken, however old or young. A client on this
// host stamps on the server's clock, but the server does not learn when it wrote into its socket:
// its stamp is taken where it is a past time that makes the value no younger than the arrival (the
// server allows sameHostLead beyond it, see below), so that a forged stamp (ahead, the highest,
// none) makes a value that waited in a stopped server's socket no younger than the wait, while an
// honest one is never made younger, nor older than the server's watch allows. While the server
// runs, a value is no older than its sending by more than the server's watch of the client's socket
// allows, however long the client was quiet before it: else an operator's every command would count
// as stale.
TEST(BusServer, AValueIsNeverYoungerThanTheArrivalOfItsFirstByte) {
    const char* const serverAddress = testkit::AnotherHost::server;
    const char* const clientAddress = testkit::AnotherHost::client;
    const std::string noRemote = testkit::ownNetwork({serverAddress, clientAddress});
    enum class Peer { Remote, Local, LoopbackTcp };
    enum class Stop { None, BeforeConnecting, BeforeSending, AfterFirstPiece };
    constexpr qint64 ms = 1'000'000;
    // The server notes every 10 ms that a client's socket holds nothing, and a value counts as
    // sent when it last did before the value's first byte came: while it runs, at most one such
    // period before the value was sent, plus however long a loaded machine kept the server from
    // its timer. This allows 90 ms of that; a watch that has stopped makes a value as old as the
    // client's quiet spell before it (quietMs, well past this).
    constexpr qint64 watchSlack = 100 * ms;
    // A stamp of a client on this host is taken up to the read of the value's first byte, but no
    // later than 100 ms after the server last saw the socket hold nothing.
    constexpr qint64 sameHostLead = 100 * ms;
    // How long a stopped server stays stopped once the values are in its socket: well past the
    // lead, so that a value counted from when the server got to it shows.
    constexpr auto stall = std::chrono::milliseconds(300);
    enum Stamp : qint64 { Now = -1, Ahead = -2 }; // the clock as the frame is made; 10 s past it
    const struct {
        const char* what;
        Peer peer;
        Stop stop;
        int values;
        int pieces;          // each value written in this many pieces
        qint64 stamp = Now;  // the client's own clock, or one of Stamp, or as it is
        int quietMs = 0;     // how long the client says nothing before each value
        bool honest = false; // the stamp is the client's clock
        // How long the client says nothing before a stop BeforeSending: long enough for the
        // server to go idle (stop watching), so that it learns of the stop from its wake-up.
        int idleMs = 0;
    } cases[] = {
        {"server running", Peer::Remote, Stop::None, 3, 1},
        {"server running, the client quiet before each value", Peer::Remote, Stop::None, 3, 1, Now,
         400},
        {"server stopped while values wait", Peer::Remote, Stop::BeforeSending, 40, 1},
        {"server stopped while the client connects", Peer::Remote, Stop::BeforeConnecting, 3, 1},
        {"trickled in 7 pieces", Peer::Remote, Stop::None, 1, 7},
        {"trickled, the server stopped after the first piece", Peer::Remote, Stop::AfterFirstPiece,
         1, 7},
        {"stamped long ago by its own clock", Peer::Remote, Stop::None, 1, 1, 1},
        {"stamped an hour ahead by its own clock", Peer::Remote, Stop::None, 1, 1,
         wire::clockNow() + 3'600'000 * ms},
        {"on this host, server running", Peer::Local, Stop::None, 3, 1, Now, 0, true},
        {"on this host, quiet before each value", Peer::Local, Stop::None, 3, 1, Now, 400, true},
        {"on this host over TCP, quiet before each value", Peer::LoopbackTcp, Stop::None, 3, 1, Now,
         400, true},
        {"on this host, stamped 10 s ahead", Peer::Local, Stop::None, 1, 1, Ahead},
        {"on this host, server stopped, honest stamp", Peer::Local, Stop::BeforeSending, 1, 1, Now,
         0, true},
        {"on this host, server stopped, stamped 10 s ahead", Peer::Local, Stop::BeforeSending, 1, 1,
         Ahead},
        {"on this host, server stopped, the highest stamp", Peer::Local, Stop::BeforeSending, 1, 1,
         std::numeric_limits<qint64>::max()},
        {"on this host, server stopped, no stamp", Peer::Local, Stop::BeforeSending, 1, 1, 0},
        {"on this host, server stopped while the client connects", Peer::Local,
         Stop::BeforeConnecting, 1, 1, Ahead},
        {"on this host over TCP, server stopped, stamped 10 s ahead", Peer::LoopbackTcp,
         Stop::BeforeSending, 1, 1, Ahead},
        {"server idle, then stopped while values wait", Peer::Remote, Stop::BeforeSending, 40, 1,
         Now, 0, false, 300},
        {"on this host, server idle, then stopped, stamped 10 s ahead", Peer::Local,
         Stop::BeforeSending, 1, 1, Ahead, 0, false, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.peer == Peer::Remote && !noRemote.empty())
            continue;
        // A server of the row's own: one that was stopped counts a connection made right after
        // its resume, before its watch ran again, from before the stop.
        const qint64 started = wire::clockNow();
        ServerOnEveryAddress server;
        testkit::BusServer& bus = server.bus;
        const quint16 port = server.port;
        RawClient& listener = *server.listener;
        const auto stop = [&] {
            bus.process().signal(SIGSTOP);
            return testkit::waitUntil(
                [&] { return testkit::processState(bus.process().pid()) == 'T'; }, testkit::in(30));
        };
        if (c.stop == Stop::BeforeConnecting) {
            ASSERT_TRUE(stop());
        }
        std::unique_ptr<RawClient> client;
        if (c.peer == Peer::Remote)
            client = std::make_unique<RawClient>(serverAddress, port, clientAddress, "client");
        else
            client = std::make_unique<RawClient>(port, "client",
                                                 c.peer == Peer::Local ? RawClient::Transport::Local
                                                                       : RawClient::Transport::Tcp);
        if (c.stop == Stop::BeforeSending) {
            // The idle spell is what is tested, not a wait for something to happen.
            std::this_thread::sleep_for(std::chrono::milliseconds(c.idleMs));
            ASSERT_TRUE(stop());
        }
        // When each value's first piece had surely arrived: a write returns once the bytes are
        // in the client's socket (in the server's, on a local socket); over TCP they have arrived
        // once the server's host acknowledged them.
        std::vector<qint64> firstSent, firstArrived, stamps;
        const auto arrived = [&] {
            int unacknowledged = -1;
            return c.peer == Peer::Local ||
                   testkit::waitUntil(
                       [&] {
                           return ::ioctl(client->fd(), SIOCOUTQ, &unacknowledged) == 0 &&
                                  unacknowledged == 0;
                       },
                       testkit::in(30));
        };
        for (int v = 0; v < c.values; ++v) {
            // The quiet spell is what is tested, not a wait for something to happen.
            std::this_thread::sleep_for(std::chrono::milliseconds(c.quietMs));
            const qint64 now = wire::clockNow();
            stamps.push_back(c.stamp == Now ? now : c.stamp == Ahead ? now + 10'000 * ms : c.stamp);
            const QByteArray frame =
                wire::encodePublish("omnidrive", payloadOf(float(v), 0.0f, 0.0f), stamps.back());
            const int piece = (frame.size() + c.pieces - 1) / c.pieces;
            for (int at = 0; at < frame.size(); at += piece) {
                if (at == 0)
                    firstSent.push_back(wire::clockNow());
                client->send(frame.mid(at, piece));
                if (at == 0) {
                    ASSERT_TRUE(arrived());
                    firstArrived.push_back(wire::clockNow());
                    if (c.stop == Stop::AfterFirstPiece) {
                        ASSERT_TRUE(stop());
                    }
                }
                // The server, unless stopped, handles the piece before the next comes.
                if (c.stop == Stop::None && at + piece < frame.size())
                    listener.sync();
            }
        }
        if (c.stop != Stop::None) {
            // The stall is what the test makes, not a wait for something to happen.
            std::this_thread::sleep_for(stall);
            bus.process().signal(SIGCONT);
        }
        const qint64 lead = c.peer == Peer::Remote ? 0 : sameHostLead;
        qint64 previous = started;
        for (int v = 0; v < c.values; ++v) {
            SCOPED_TRACE(v);
            const std::size_t i = std::size_t(v);
            const Message m = expectNext(listener, Kind::Deliver, "omnidrive");
            EXPECT_EQ(m.payload, payloadOf(float(v), 0.0f, 0.0f));
            EXPECT_EQ(m.sender.name, "client");
            EXPECT_LE(m.sent, firstArrived.at(i) + lead)
                << "younger than its arrival by " << (m.sent - firstArrived.at(i)) / 1000 << " us";
            if (c.honest && c.quietMs > 0) {
                // The server slept through the quiet spell and dates the value's arrival from its
                // wake-up, which the value caused: the stamp goes on as it came, however long the
                // server then waited to run.
                EXPECT_EQ(m.sent, stamps.at(i))
                    << "older than its stamp by " << (stamps.at(i) - m.sent) / 1000 << " us";
            } else if (c.honest) {
                // As it came while the server watches the socket; older only where a loaded
                // machine kept the server from its watch for longer than the lead.
                EXPECT_LE(m.sent, stamps.at(i));
            } else {
                EXPECT_GE(m.sent, previous) << "older than the value before or the server";
            }
            if (c.stop == Stop::None) {
                EXPECT_GE(m.sent, firstSent.at(i) - watchSlack)
                    << "older than its sending by " << (firstSent.at(i) - m.sent) / 1000 << " us";
            }
            previous = m.sent;
        }
    }
    if (!noRemote.empty())
        GTEST_SKIP() << "the rows of a client on another host: " << noRemote;
}

// A backlog on the server's host counts from before the stall that made it. F floods through
// loopback TCP while the server is stopped: its bytes fill the server's receive queue and F's own
// send queue, and its last value, a command stamped ahead or not at all, waits behind them; H
// sends a stop 200 ms later. After the resume the server drains its receive queue, finds it empty
// for a moment while F's queue still pushes the rest in: F's command must still count as no
// younger than the stall (within the lead a client on this host has), as an honest stamp would:
// a receiver then finds it stale after the stall rather than newer than H's stop.
TEST(BusServer, ACommandHeldBackBehindItsOwnBacklogCountsFromBeforeTheStall) {
    constexpr qint64 ms = 1'000'000;
    constexpr qint64 sameHostLead = 100 * ms; // as in the test of arrivals above
    const QByteArray filler = wire::encodePublish("set_relay", payloadOf(quint32(1), true));
    const struct {
        const char* what;
        int frames;   // F's filler before its command
        qint64 stamp; // of F's command: 0 none, -1 honest, else this far ahead of its sending
    } cases[] = {
        {"5,000 frames, no stamp", 5000, 0},
        {"20,000 frames, no stamp", 20000, 0},
        {"20,000 frames, stamped 10 s ahead", 20000, 10'000 * ms},
        {"20,000 frames, honest stamp", 20000, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerOnEveryAddress server;
        RawClient& listener = *server.listener;
        listener.enable("motor_setpoints");
        listener.sync();
        RawClient f(server.port, "F", RawClient::Transport::Tcp);
        RawClient h(server.port, "H", RawClient::Transport::Tcp);
        server.bus.process().signal(SIGSTOP);
        ASSERT_TRUE(testkit::waitUntil(
            [&] { return testkit::processState(server.bus.process().pid()) == 'T'; },
            testkit::in(30)));
        const qint64 stopped = wire::clockNow();
        QByteArray backlog;
        for (int i = 0; i < c.frames; ++i)
            backlog += filler;
        const qint64 now = wire::clockNow();
        backlog += wire::encodePublish("omnidrive", payloadOf(0.3f, 0.0f, 0.0f),
                                       c.stamp < 0    ? now
                                       : c.stamp == 0 ? 0
                                                      : now + c.stamp);
        // Blocks once both queues are full, until the server reads again.
        std::thread writer([&] { f.send(backlog); });
        // The stall and H's delay are what the test makes, not waits for something to happen.
        std::this_thread::sleep_for(200ms);
        const qint64 stopSent = wire::clockNow();
        h.send(wire::encodePublish("motor_setpoints", payloadOf(0.0f, 0.0f, 0.0f), stopSent));
        std::this_thread::sleep_for(800ms);
        server.bus.process().signal(SIGCONT);
        writer.join();
        std::optional<Message> command, stop;
        while (!command || !stop) {
            auto m = listener.next();
            ASSERT_TRUE(m.has_value()) << "a value did not come";
            if (m->kind != Kind::Deliver)
                continue;
            if (m->topic == "omnidrive")
                command = m;
            else if (m->topic == "motor_setpoints")
                stop = m;
        }
        EXPECT_LE(stop->sent, stopSent);
        EXPECT_LE(command->sent, stopped + sameHostLead)
            << (command->sent - stopped) / ms << " ms after the stall began";
    }
}

// A client on another host learns the server's clock by asking it: the server answers at once,
// echoing the request's stamp. The client then stamps its values on the server's clock (Stamped),
// so that a value that waited in the client counts from its sending; but the server never takes a
// stamp later than the value's arrival, so a client's clock, however wrong, can only make its
// values older. From a client on this host a Stamped value is as a Publish: its own clock is the
// server's.
TEST(BusServer, TakesAClientsStampOnItsClockOnlyWhereItMakesAValueOlder) {
    const std::string why =
        testkit::ownNetwork({testkit::AnotherHost::server, testkit::AnotherHost::client});
    if (!why.empty())
        GTEST_SKIP() << why;
    ServerOnEveryAddress server;
    RawClient& listener = *server.listener;
    RawClient remote(testkit::AnotherHost::server, server.port, testkit::AnotherHost::client,
                     "remote");
    RawClient local(server.port, "local");

    for (const qint64 asked : {qint64(12345), qint64(-7)}) {
        const qint64 before = wire::clockNow();
        remote.send(wire::encodeClockRequest(asked));
        const auto answer = remote.next();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(int(answer->kind), int(Kind::Clock));
        EXPECT_EQ(answer->sent, asked);
        EXPECT_GE(answer->answered, before);
        EXPECT_LE(answer->answered, wire::clockNow());
    }

    constexpr qint64 ms = 1'000'000;
    constexpr qint64 watchSlack = 100 * ms; // as in the test of arrivals above
    enum class Taken { Stamp, Arrival };
    const struct {
        const char* what;
        RawClient* client;
        qint64 stamp; // from the clock as the frame is made; 0: none
        bool relative;
        int heldMs; // how long the client holds the value before it sends it
        Taken taken;
    } cases[] = {
        {"held 300 ms in the client", &remote, 0, true, 300, Taken::Stamp},
        {"stamped 2 s before its sending", &remote, -2000 * ms, true, 0, Taken::Stamp},
        {"the start of the server's clock", &remote, 1, false, 0, Taken::Stamp},
        {"stamped ahead of its arrival", &remote, 50 * ms, true, 0, Taken::Arrival},
        {"an hour ahead", &remote, 3'600'000 * ms, true, 0, Taken::Arrival},
        {"the highest", &remote, std::numeric_limits<qint64>::max(), false, 0, Taken::Arrival},
        {"no stamp", &remote, 0, false, 0, Taken::Arrival},
        {"negative", &remote, -1, false, 0, Taken::Arrival},
        {"the lowest", &remote, std::numeric_limits<qint64>::min(), false, 0, Taken::Arrival},
        {"on this host, 2 s old", &local, -2000 * ms, true, 0, Taken::Stamp},
        {"on this host, ahead", &local, 50 * ms, true, 0, Taken::Arrival},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qint64 stamp = c.relative ? wire::clockNow() + c.stamp : c.stamp;
        QByteArray frame = wire::encodePublish("omnidrive", payloadOf(1.0f, 0.0f, 0.0f), stamp);
        ASSERT_TRUE(wire::stampOnServerClock(frame, 0));
        // The hold is what is tested, not a wait for something to happen.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.heldMs));
        const qint64 sending = wire::clockNow();
        c.client->send(frame);
        const Message m = expectNext(listener, Kind::Deliver, "omnidrive");
        const qint64 delivered = wire::clockNow();
        if (c.taken == Taken::Stamp) {
            EXPECT_EQ(m.sent, stamp);
        } else {
            EXPECT_LE(m.sent, delivered);
            EXPECT_GE(m.sent, sending - watchSlack)
                << "older than its sending by " << (sending - m.sent) / 1000 << " us";
        }
    }
}

TEST(BusServer, SubscriberSetsFollowEnableSecondSubscriberDisableAndDisconnect) {
    Server server;
    RawClient watcher(server.port(), "watcher");
    watcher.enable("image0_info");
    EXPECT_TRUE(expectNext(watcher, Kind::Info, "image0").clients.isEmpty());

    auto first = std::make_unique<RawClient>(server.port(), "first");
    first->enable("image0");
    const ClientInfo firstInfo = tcpClient(*first, "first");
    EXPECT_EQ(expectNext(watcher, Kind::Info, "image0").clients, ClientInfoSet{firstInfo});

    RawClient second(server.port(), "second");
    second.enable("image0");
    const ClientInfo secondInfo = tcpClient(second, "second");
    EXPECT_EQ(expectNext(watcher, Kind::Info, "image0").clients,
              (ClientInfoSet{firstInfo, secondInfo}));

    // A late follower gets the current set at once.
    RawClient late(server.port(), "late");
    late.enable("image0_info");
    EXPECT_EQ(expectNext(late, Kind::Info, "image0").clients,
              (ClientInfoSet{firstInfo, secondInfo}));

    first.reset();
    EXPECT_EQ(expectNext(watcher, Kind::Info, "image0").clients, ClientInfoSet{secondInfo});
    second.enable("image0", false);
    EXPECT_TRUE(expectNext(watcher, Kind::Info, "image0").clients.isEmpty());

    // Unfollowed: nothing more about image0 arrives.
    watcher.enable("image0_info", false);
    watcher.sync();
    second.enable("image0");
    second.sync();
    EXPECT_TRUE(watcher.sync().empty());
}

TEST(BusServer, PublishesTheConnectedClients) {
    Server server;
    RawClient probe(server.port(), "probe");
    probe.enable("clients_connected");
    const Message first = expectNext(probe, Kind::Deliver, "clients_connected");
    EXPECT_EQ(first.sender.name, "busserver");
    EXPECT_EQ(clientsIn(first), ClientInfoSet{tcpClient(probe, "probe")});

    auto other = std::make_unique<RawClient>(server.port(), "other");
    const ClientInfo otherInfo = tcpClient(*other, "other");
    // The server sees the connection before its name: wait for the named entry.
    ClientInfoSet seen;
    while (!seen.contains(otherInfo) && !::testing::Test::HasFailure())
        seen = clientsIn(expectNext(probe, Kind::Deliver, "clients_connected"));
    EXPECT_EQ(seen, (ClientInfoSet{tcpClient(probe, "probe"), otherInfo}));

    other.reset();
    EXPECT_EQ(clientsIn(expectNext(probe, Kind::Deliver, "clients_connected")),
              ClientInfoSet{tcpClient(probe, "probe")});

    // Nobody but the server speaks for this topic.
    RawClient liar(server.port(), "liar");
    do
        seen = clientsIn(expectNext(probe, Kind::Deliver, "clients_connected"));
    while (!seen.contains(tcpClient(liar, "liar")) && !::testing::Test::HasFailure());
    liar.publish("clients_connected", payloadOf(ClientInfoSet()));
    liar.enable("image0");
    liar.sync();
    probe.enable("image0_info");
    EXPECT_EQ(expectNext(probe, Kind::Info, "image0").clients,
              ClientInfoSet{tcpClient(liar, "liar")});
}

TEST(BusServer, HandsTheLastValueOfStateTopicsOnlyToLateSubscribers) {
    Server server;
    RawClient daemon(server.port(), "drivecore");
    daemon.publish("controllerinfo", "old");
    daemon.publish("controllerinfo", "current");
    daemon.publish("omnidrive", payloadOf(1.0f, 0.0f, 0.0f));
    daemon.publish("set_shutdown", payloadOf(true));
    daemon.sync();

    RawClient late(server.port(), "late");
    late.enable("controllerinfo");
    late.enable("omnidrive");
    late.enable("set_shutdown");
    const std::vector<Message> got = late.sync();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "controllerinfo");
    EXPECT_EQ(got[0].payload, "current");
    EXPECT_EQ(got[0].sender, tcpClient(daemon, "drivecore"));

    // The publisher itself is not handed back its own value.
    daemon.enable("controllerinfo");
    EXPECT_TRUE(daemon.sync().empty());
}

TEST(BusServer, DropsOnlyTheClientThatSendsBadInput) {
    Server server;
    RawClient listener(server.port(), "listener");
    listener.enable("omnidrive");
    listener.sync();
    RawClient talker(server.port(), "talker");

    QByteArray oversized(4, '\0');
    qToBigEndian<quint32>(wire::MaxBodySize + 1, oversized.data());
    QByteArray trailing = wire::encodeHello("x");
    trailing.append('!');
    qToBigEndian<quint32>(quint32(trailing.size() - 4), trailing.data());

    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"oversized length", oversized},
        {"unknown kind", QByteArray::fromHex("0000000109")},
        {"trailing bytes", trailing},
        {"a server message", wire::encodeDeliver("omnidrive", ClientInfo(), "x")},
        {"empty topic", wire::encodeEnable("", true)},
        {"overlong topic", wire::encodePublish(QString(300, 'a'), "x")},
        {"overlong name", wire::encodeHello(QString(100000, 'n'))},
        // Fits the limit exactly as a Publish (kind, topic, send time and payload length take
        // 35 bytes beside the payload), not once stamped with the sender as a Deliver.
        {"value too large to deliver",
         wire::encodePublish("omnidrive", QByteArray(int(wire::MaxBodySize) - 35, 'v'))},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "bad" + std::to_string(++n);
        RawClient bad(server.port(), QString::fromStdString(name));
        bad.enable("omnidrive");
        bad.sync();
        bad.send(c.bytes);
        EXPECT_TRUE(bad.closedByServer());
        EXPECT_TRUE(server.process().waitForStderr("dropping client [0-9]+ \"" + name + "\"",
                                                   testkit::in(30)));

        talker.publish("omnidrive", c.what);
        EXPECT_EQ(expectNext(listener, Kind::Deliver, "omnidrive").payload, c.what);
    }

    // Unknown topics are ignored, not fatal.
    talker.enable("no_such_topic");
    talker.publish("no_such_topic", "x");
    talker.publish("omnidrive", "still here");
    EXPECT_EQ(expectNext(listener, Kind::Deliver, "omnidrive").payload, "still here");
}

TEST(BusServer, AClientThatNeverReadsDoesNotStallOthersOrGrowTheServer) {
    // Freed memory sits in AddressSanitizer's quarantine; keep it small so RSS tells the truth.
    Server server({"ASAN_OPTIONS=quarantine_size_mb=4:detect_leaks=0"});
    RawClient publisher(server.port(), "depthfeed");
    RawClient reader(server.port(), "reader");
    RawClient sleeper(server.port(), "sleeper");
    reader.enable("image0");
    sleeper.enable("image0");
    reader.sync();
    sleeper.sync();

    QByteArray image(240 * 1024, '\0');
    const long before = server.rssKiB();
    long peak = before;
    const int frames = 600; // about 140 MB in all, far beyond any queue
    for (int i = 0; i < frames; ++i) {
        qToBigEndian<quint32>(quint32(i), image.data());
        publisher.publish("image0", image);
        const auto got = reader.next();
        ASSERT_TRUE(got) << "frame " << i;
        ASSERT_EQ(qFromBigEndian<quint32>(got->payload.constData()), quint32(i));
        if (i % 50 == 0)
            peak = std::max(peak, server.rssKiB());
    }
    peak = std::max(peak, server.rssKiB());
    EXPECT_LT(peak - before, 48 * 1024)
        << "server RSS grew from " << before << " to " << peak << " KiB";
    EXPECT_TRUE(
        server.process().waitForStderr("\"sleeper\".* reads too slowly: dropped", testkit::in(30)));

    // The sleeper is still connected and, once it reads, gets the newest frame; what it
    // gets is in order, with the oldest frames missing.
    quint32 got = 0, previous = 0;
    int count = 0;
    while (got != quint32(frames - 1)) {
        const auto m = sleeper.next();
        ASSERT_TRUE(m) << "sleeper stopped after frame " << got;
        got = qFromBigEndian<quint32>(m->payload.constData());
        if (count++ > 0) {
            EXPECT_GT(got, previous);
        }
        previous = got;
    }
    EXPECT_LT(count, frames / 2);
}

// One client floods omnidrive while twenty subscribers of it never read, then floods a topic
// whose every value counts: a quiet pair's values keep going through during the flood, and the
// server's memory stays within its bound for all connections together (twenty times the bound of
// one connection would be far more).
TEST(BusServer, AFloodToSubscribersThatNeverReadNeitherHoldsUpOtherValuesNorGrowsTheServer) {
    Server server({"ASAN_OPTIONS=quarantine_size_mb=4:detect_leaks=0"});
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(std::make_unique<RawClient>(server.port(), "silent"));
        silent.back()->enable("omnidrive");
        silent.back()->enable("custom_message0");
    }
    RawClient talker(server.port(), "talker");
    RawClient listener(server.port(), "listener");
    listener.enable("set_relay");
    listener.enable("custom_message0_info");
    // Every silent subscriber is in once the listener sees them all.
    for (;;) {
        const auto m = listener.next();
        ASSERT_TRUE(m);
        if (m->kind == Kind::Info && m->clients.size() == 20)
            break;
    }
    const long before = server.rssKiB();
    long peak = before;

    std::atomic<int> phase{0}; // 0: omnidrive, 1: custom_message0, 2: done
    std::thread flooder([&] {
        RawClient client(server.port(), "flooder");
        QByteArray drive, command;
        for (int i = 0; i < 64; ++i) {
            drive += wire::encodePublish("omnidrive", payloadOf(0.1f, 0.2f, 0.3f));
            command += wire::encodePublish("custom_message0", payloadOf(QByteArray(12, 'c')));
        }
        for (int i = 0; i < 4000; ++i) // 256000 values, a few seconds of flood
            client.send(drive);
        phase = 1;
        for (int i = 0; i < 2000; ++i) // 128000 values, each queued for every silent one
            client.send(command);
        client.sync();
        phase = 2;
    });

    // Round trips, one after the other, until both floods are over.
    quint32 sent = 0;
    int duringFlood = 0;
    while (phase < 2) {
        duringFlood += phase == 0;
        talker.publish("set_relay", payloadOf(sent, true));
        const auto m = listener.next();
        if (!m) {
            ADD_FAILURE() << "value " << sent << " did not arrive";
            break;
        }
        EXPECT_EQ(m->payload, payloadOf(sent++, true));
        peak = std::max(peak, server.rssKiB());
    }
    flooder.join();
    // A quiet value waits behind a share of the flood, not behind the flood: a round trip takes
    // a few hundred flood values, far fewer than the 2560 of this bound (it took thousands).
    EXPECT_GE(duringFlood, 100);
    peak = std::max(peak, server.rssKiB());
    // Twenty connections, each up to its own bound, took about 100 MB.
    EXPECT_LT(peak - before, 80 * 1024)
        << "server RSS grew from " << before << " to " << peak << " KiB";
    EXPECT_TRUE(server.process().waitForStderr("values waiting for all clients together pass",
                                               testkit::in(30)));
    EXPECT_TRUE(
        server.process().waitForStderr("\"silent\".* reads too slowly: dropped", testkit::in(30)));
}

// Sixty subscribers that never read, flooded for a few seconds: each is told of in the log at
// most once a second, and all of them together in a few lines a second, not one line each.
TEST(BusServer, ManySlowSubscribersWriteFewDropReportsASecond) {
    Server server;
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 60; ++i) {
        silent.push_back(std::make_unique<RawClient>(server.port(), "silent"));
        silent.back()->enable("custom_message0");
        silent.back()->sync();
    }
    RawClient flooder(server.port(), "flooder");
    QByteArray command;
    for (int i = 0; i < 64; ++i)
        command += wire::encodePublish("custom_message0", payloadOf(QByteArray(200, 'c')));
    // The flood goes on until the first report, however long a loaded machine takes to fill the
    // subscribers' queues, and two seconds more.
    const auto start = testkit::Clock::now();
    const auto reported = [&] {
        return server.process().stderrText().find("reads too slowly: dropped") != std::string::npos;
    };
    while (!reported() && testkit::Clock::now() - start < std::chrono::seconds(60))
        flooder.send(command);
    ASSERT_TRUE(reported()) << "no subscriber's values were dropped";
    const auto first = testkit::Clock::now();
    while (testkit::Clock::now() - first < std::chrono::seconds(2))
        flooder.send(command);
    flooder.sync();
    const double seconds = std::chrono::duration<double>(testkit::Clock::now() - start).count();
    const std::string err = server.process().stderrText();
    int reports = 0;
    for (std::size_t at = err.find("reads too slowly"); at != std::string::npos;
         at = err.find("reads too slowly", at + 1))
        ++reports;
    // Twenty a second, in every second the flood touched.
    EXPECT_LE(reports, 20 * (int(seconds) + 2)) << reports << " reports in " << seconds << " s";
}

// Standard error on a disk that takes nothing (the start script sends it to a file; here a frozen
// filesystem): the server's records wait for its writer thread, dropped past its bound, and no
// record holds up a value, however many there are. SIGTERM still ends the server.
TEST(BusServer, AStandardErrorOnAFrozenDiskHoldsUpNoValue) {
    const std::string why = testkit::FrozenFilesystem::unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    testkit::TempDir work;
    const std::string dir = work.file("err");
    testkit::FrozenFilesystem filesystem;
    ASSERT_EQ(filesystem.mountPrivatelyAt(work.path(), dir), "");
    Server server(
        {}, {"/bin/sh", "-c", "f=$1; shift; exec \"$@\" 2>>\"$f\"", "sh", dir + "/busserver.err"});
    testkit::ThawFirst thawFirst{filesystem};
    ASSERT_TRUE(filesystem.freeze());

    // Every connection, name and subscription is a record at -v: far more than the first one,
    // which stalls the writer.
    RawClient receiver(server.port(), "receiver");
    receiver.enable("set_relay");
    receiver.sync();
    for (int i = 0; i < 300; ++i) {
        RawClient passer(server.port(), QString("passer %1").arg(i));
        passer.enable("odometry");
        passer.publish("set_relay", payloadOf(qint32(i), true));
        const auto m = receiver.next(std::chrono::seconds(10));
        ASSERT_TRUE(m) << "value " << i << " did not arrive";
        EXPECT_EQ(m->sender.name, QString("passer %1").arg(i));
    }

    EXPECT_EQ(filesystem.endsOnSigtermWhileFrozen(server.process(), testkit::in(10)), "");
}

// A publisher's batch is read in large chunks: values that arrived together, and the complete
// ones before a half-sent value of a publisher that went away, all reach the subscriber in order.
TEST(BusServer, PassesOnEveryCompleteValueOfABatchInOrderAlsoWhenThePublisherLeavesMidValue) {
    Server server;
    RawClient listener(server.port(), "listener");
    listener.enable("omnidrive");
    listener.enable("image0");
    listener.sync();
    const QByteArray image(100 * 1024, 'i');
    {
        RawClient publisher(server.port(), "publisher");
        QByteArray batch;
        for (int i = 0; i < 2000; ++i) {
            if (i % 100 == 0)
                batch += wire::encodePublish("image0", image + QByteArray::number(i));
            batch += wire::encodePublish("omnidrive", payloadOf(float(i), 0.0f, 0.0f));
        }
        const QByteArray cut = wire::encodePublish("omnidrive", payloadOf(-1.0f, 0.0f, 0.0f));
        publisher.send(batch + cut.left(cut.size() - 3));
    }
    int next = 0;
    while (next < 2000) {
        const auto m = listener.next();
        ASSERT_TRUE(m) << "stopped before value " << next;
        ASSERT_EQ(m->kind, Kind::Deliver);
        if (m->topic == "image0") {
            ASSERT_EQ(m->payload, image + QByteArray::number(next));
            continue;
        }
        QDataStream in(m->payload);
        in.setVersion(QDataStream::Qt_5_15);
        float vx = -2;
        in >> vx;
        ASSERT_EQ(vx, float(next)) << "values keep their order";
        ++next;
    }
    EXPECT_TRUE(server.process().waitForStderr("\"publisher\".* disconnected", testkit::in(30)));
    EXPECT_TRUE(listener.sync().empty()) << "the half-sent value is never passed on";
}

// A subscriber that goes away (with a reset, its data unread) while values are being written to
// it and to others: the others get every value, and the server goes on serving.
TEST(BusServer, ASubscriberLeavingDuringDeliveryCostsTheOthersNothing) {
    Server server;
    RawClient publisher(server.port(), "publisher");
    RawClient first(server.port(), "first");
    auto leaver = std::make_unique<RawClient>(server.port(), "leaver");
    RawClient last(server.port(), "last");
    for (RawClient* c : {&first, leaver.get(), &last}) {
        c->enable("image0");
        c->sync();
    }
    QByteArray image(240 * 1024, '\0');
    const int frames = 60;
    for (int i = 0; i < frames; ++i) {
        if (i == 20) {
            const linger reset{1, 0};
            ::setsockopt(leaver->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            leaver.reset();
        }
        qToBigEndian<quint32>(quint32(i), image.data());
        publisher.publish("image0", image);
        // The leaver reads nothing, so values pile up for it while the others keep pace.
        for (RawClient* c : {&first, &last}) {
            const auto got = c->next();
            ASSERT_TRUE(got) << "frame " << i;
            ASSERT_EQ(qFromBigEndian<quint32>(got->payload.constData()), quint32(i));
        }
    }
    EXPECT_TRUE(server.process().waitForStderr("\"leaver\".* disconnected", testkit::in(30)));
    RawClient late(server.port(), "late");
    late.enable("image0");
    late.sync();
    publisher.publish("image0", "after");
    EXPECT_EQ(expectNext(late, Kind::Deliver, "image0").payload, "after");
}

TEST(BusServer, AcceptsAgainAfterRunningOutOfFileDescriptors) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own checks open pipes; without descriptors they report errors that are not.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    Server server({}, {"/usr/bin/prlimit", "--nofile=32"});
    // A client served before the crowd: its accept ends on "try again" first.
    RawClient first(server.port(), "first");
    first.sync();
    {
        // More clients than descriptors, on both transports: they wait in the backlogs.
        std::vector<std::unique_ptr<RawClient>> crowd;
        for (int i = 0; i < 40; ++i)
            crowd.push_back(std::make_unique<RawClient>(server.port(), "crowd"));
        for (int i = 0; i < 40; ++i)
            crowd.push_back(
                std::make_unique<RawClient>(server.port(), "crowd", RawClient::Transport::Local));
        for (const char* line : {"cannot accept a connection", "cannot accept a local connection"})
            EXPECT_TRUE(server.process().waitForStderr(line, testkit::in(30)))
                << line << "\n"
                << server.process().output();
        // Served clients are still served meanwhile, and the server waits rather than spins.
        for (int i = 0; i < 20; ++i)
            first.sync();
        EXPECT_LT(server.cpuSeconds(), 2.0);
    }

    // Once they are gone, both transports serve new clients again.
    RawClient tcp(server.port(), "tcp");
    tcp.enable("omnidrive");
    tcp.sync();
    RawClient local(server.port(), "local", RawClient::Transport::Local);
    local.publish("omnidrive", "after");
    EXPECT_EQ(expectNext(tcp, Kind::Deliver, "omnidrive").payload, "after");
}

TEST(BusServer, UnfinishedMessagesAndKeptValuesStayWithinBoundsUnderAMemoryLimit) {
    // Far less than twelve unfinished messages, or twelve kept values, of about 50 MiB. The
    // sanitizers reserve more address space than any such limit: there the bounds show only in
    // what the server does.
#ifdef __SANITIZE_ADDRESS__
    Server server({"ASAN_OPTIONS=quarantine_size_mb=4:detect_leaks=0"});
#else
    Server server({}, {"/usr/bin/prlimit", "--as=" + std::to_string(512l * 1024 * 1024)});
#endif
    RawClient listener(server.port(), "listener");
    listener.enable("omnidrive");
    listener.sync();
    RawClient talker(server.port(), "talker");

    const quint32 body = 60u * 1024 * 1024;
    {
        // Slow senders: each stops 4 MiB short of the end of its message.
        QByteArray head(4, '\0');
        qToBigEndian<quint32>(body, head.data());
        head.append(char(wire::Kind::Publish));
        const QByteArray part(int(body) - 4 * 1024 * 1024, 'p');
        std::vector<std::unique_ptr<RawClient>> senders;
        for (int i = 0; i < 12; ++i) {
            senders.push_back(std::make_unique<RawClient>(server.port(), "slow"));
            senders.back()->send(head + part);
        }
        EXPECT_TRUE(server.process().waitForStderr(
            "dropping client [0-9]+ \"slow\".*unfinished messages", testkit::in(60)))
            << server.process().stderrText();
        talker.publish("omnidrive", "after the slow senders");
        EXPECT_EQ(expectNext(listener, Kind::Deliver, "omnidrive").payload,
                  "after the slow senders");
    }
    // Every slow sender is gone, dropped or disconnected, before the next large values come.
    ASSERT_TRUE(server.process().waitForStderr(
        "(client [0-9]+ \"slow\"[^\n]*(disconnected|unfinished messages)[\\s\\S]*){12}",
        testkit::in(60)))
        << server.process().stderrText();

    // State topics, each with a large value: not all of them are kept.
    const QStringList kept = {"camera0_calibration", "camera1_calibration", "camera2_calibration",
                              "camera3_calibration", "controllerinfo",      "mclayout",
                              "pathnetwork",         "localizationMode",    "smartlocations",
                              "smartstations",       "smartrobotinfo",      "smartmyrobotid"};
    const QByteArray value(50 * 1024 * 1024, 'k');
    for (const QString& topic : kept)
        talker.publish(topic, value);
    talker.sync();
    EXPECT_TRUE(server.process().waitForStderr("not keeping the last value", testkit::in(30)));
    RawClient late(server.port(), "late");
    for (const QString& topic : kept)
        late.enable(topic);
    qint64 handed = 0;
    for (const Message& m : late.sync())
        handed += m.payload.size();
    EXPECT_LE(handed, 64 * 1024 * 1024);
    talker.publish("omnidrive", "still here");
    EXPECT_EQ(expectNext(listener, Kind::Deliver, "omnidrive").payload, "still here");
}

TEST(BusServer, ClientNamesCannotBreakOrForgeLogRecords) {
    Server server;
    const QString names[] = {
        "evil\n12:00:00.000 | client 1 \"root\" 127.0.0.1:1 connected",
        "carriage\rreturn",
        "escape\x1b[2Jsequence",
        QString::fromUtf8("line\u2028separator"),
        "quote\" back\\slash",
        "percent %1 %2 %4",
    };
    for (const QString& name : names) {
        RawClient client(server.port(), name);
        client.sync();
    }
    RawClient last(server.port(), "last");
    last.sync();
    ASSERT_TRUE(server.process().waitForStderr("calls itself \"last\"", testkit::in(30)));

    const std::string log = server.process().stderrText();
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\| "
                                                      "[^\\x00-\\x1f\\x7f]*")))
            << line;
        EXPECT_EQ(line.find("\xe2\x80\xa8"), std::string::npos) << line;
    }
    for (const char* shown :
         {"\"evil\\n12:00:00.000 | client 1 \\\"root\\\" 127.0.0.1:1 connected\"",
          "\"carriage\\rreturn\"", "\"escape\\x1b[2Jsequence\"", "\"line\\u2028separator\"",
          "\"quote\\\" back\\\\slash\"", "\"percent %1 %2 %4\""})
        EXPECT_NE(log.find(shown), std::string::npos) << shown << "\n" << log;
}

TEST(BusServer, AFloodOfClientsSendsTheClientListOnlyNowAndThen) {
    Server server;
    RawClient watcher(server.port(), "watcher");
    watcher.enable("clients_connected");
    watcher.sync();

    // Every connection and every name is a change of the list.
    constexpr int count = 100;
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < count; ++i)
        crowd.push_back(std::make_unique<RawClient>(server.port(), "c" + QString::number(i)));
    int lists = 0;
    for (;;) {
        const Message m = expectNext(watcher, Kind::Deliver, "clients_connected");
        if (::testing::Test::HasFailure())
            break;
        ++lists;
        int named = 0;
        for (const ClientInfo& c : clientsIn(m))
            named += c.name.startsWith('c');
        if (named == count)
            break;
    }
    EXPECT_LT(lists, count / 2);
}

TEST(BusServer, CommandLine) {
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"-listen=127.0.0.1"}, 1},
        {{"-listen=127.0.0.1:70000"}, 1},
        {{"-listen=nohost:1"}, 1},
        {{"-whatever"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        testkit::Process p(BUSSERVER_PATH, c.args);
        EXPECT_EQ(p.waitForExit(testkit::in(30)), c.code);
        EXPECT_TRUE(p.waitForStdout("usage: busserver", testkit::in(30)));
    }

    for (int sig : {SIGTERM, SIGINT}) {
        Server server;
        RawClient client(server.port(), "client");
        client.sync();
        server.process().signal(sig);
        EXPECT_EQ(server.process().waitForExit(testkit::in(30)), 0);
        EXPECT_TRUE(client.closedByServer());
    }
}
