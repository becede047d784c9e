// What one turn of a client's running event loop publishes goes out together at the end of the
// turn: in the order of the calls across topics, also when it is more than the socket takes at
// once, with what other threads publish meanwhile, and also when the turn ends the connection.
// Outside a running event loop a value goes out within the call.

#include "BusFixture.h"

#include "zel/rpc/Wire.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <utility>
#include <vector>

using namespace bustest;
using Client = zel::valdrimo::rpc::Client;

namespace {

// The values a client receives, in the order they arrive: (topic, number).
class Arrivals {
public:
    explicit Arrivals(Client& c) {
        QObject::connect(&c, &Client::omnidrive_changed,
                         [this](float vx, float, float, const zel::rpc::ClientInfo&) {
                             seen.emplace_back("omnidrive", int(vx));
                         });
        QObject::connect(&c, &Client::gyroscope_changed,
                         [this](double phi, double, const zel::rpc::ClientInfo&) {
                             seen.emplace_back("gyroscope", int(phi));
                         });
        // Topics whose every value counts: the server never lets a newer one replace them.
        QObject::connect(&c, &Client::set_relay_changed, [this](unsigned int index, bool) {
            seen.emplace_back("set_relay", int(index));
        });
        QObject::connect(&c, &Client::display_progress_changed,
                         [this](unsigned int step, unsigned int) {
                             seen.emplace_back("display_progress", int(step));
                         });
        QObject::connect(&c, &Client::custom_message0_changed, [this](const QByteArray& data) {
            seen.emplace_back("custom_message0",
                              data.size() == LargeBytes ? data.left(8).trimmed().toInt() : -1);
        });
        // Gyroscope last: once its values come, the server has the others too.
        c.set_zel_valdrimo_rpc_set_relay_enabled(true);
        c.set_zel_valdrimo_rpc_display_progress_enabled(true);
        c.set_zel_valdrimo_rpc_custom_message0_enabled(true);
        c.set_zel_valdrimo_rpc_omnidrive_enabled(true);
        c.set_zel_valdrimo_rpc_gyroscope_enabled(true);
    }

    // Only the values of one topic, in their order.
    std::vector<int> of(const char* topic) const {
        std::vector<int> values;
        for (const auto& s : seen)
            if (s.first == topic)
                values.push_back(s.second);
        return values;
    }

    static constexpr int LargeBytes = 200 * 1024;
    // A value of LargeBytes for custom_message0 that carries the number n.
    static QByteArray large(int n) {
        QByteArray data(LargeBytes, 'j');
        data.replace(0, 8, QByteArray::number(n).leftJustified(8, ' '));
        return data;
    }
    std::vector<std::pair<QString, int>> seen;
};

// Runs fn as one turn of a running event loop, as a daemon's tick or command handler runs.
void inOneTurn(const std::function<void()>& fn) {
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&] {
        fn();
        loop.quit();
    });
    loop.exec();
}

std::vector<int> upTo(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i)
        v.push_back(i);
    return v;
}

// Makes sure the server has the subscriptions (a value sent now reaches the subscriber), and
// that nothing sent to find out is still on its way; then forgets what came.
void waitUntilSubscribed(TestClient& publisher, Arrivals& arrivals) {
    ASSERT_TRUE(spinUntil([&] {
        publisher.set_gyroscope(-1, 0);
        spinFor(std::chrono::milliseconds(10));
        return !arrivals.seen.empty();
    }));
    publisher.set_gyroscope(-2, 0);
    ASSERT_TRUE(spinUntil([&] { return arrivals.seen.back().second == -2; }));
    arrivals.seen.clear();
}

} // namespace

// About 6 MB in one turn: more than a socket buffer on either transport, less than the server
// queues for a subscriber that reads.
TEST(Batch, OneTurnArrivesInTheOrderOfTheCallsAcrossTopicsAlsoBeyondTheSocketBuffer) {
    testkit::application("bustest");
    testkit::BusServer server(BUSSERVER_PATH);
    for (const bool local : {false, true}) {
        SCOPED_TRACE(local ? "local" : "tcp");
        auto publisher = connectedClient(server, local);
        auto subscriber = connectedClient(server);
        Arrivals arrivals(*subscriber);
        waitUntilSubscribed(*publisher, arrivals);

        // Topics whose every value counts, so that every value must arrive: of a state or
        // set-point stream, the server passes on only the newest of what waits for a subscriber.
        std::vector<std::pair<QString, int>> sent;
        inOneTurn([&] {
            for (int i = 0; i < 3000; ++i) {
                publisher->set_set_relay(unsigned(i), true);
                sent.emplace_back("set_relay", i);
                if (i % 100 == 0) {
                    publisher->set_custom_message0(Arrivals::large(i));
                    sent.emplace_back("custom_message0", i);
                }
                if (i % 7 == 0) {
                    publisher->set_display_progress(unsigned(i), 0);
                    sent.emplace_back("display_progress", i);
                }
            }
        });
        ASSERT_TRUE(spinUntil([&] { return arrivals.seen.size() >= sent.size(); }))
            << arrivals.seen.size() << " of " << sent.size();
        EXPECT_EQ(arrivals.seen, sent);
    }
}

// Values from other threads join the batch of the client's thread; none is lost or reordered
// against the others of its thread, also while the client's thread is busy with a turn.
TEST(Batch, ValuesPublishedFromAnotherThreadDuringATurnArriveInTheirOrder) {
    testkit::application("bustest");
    testkit::BusServer server(BUSSERVER_PATH);
    auto publisher = connectedClient(server);
    auto subscriber = connectedClient(server);
    Arrivals arrivals(*subscriber);
    waitUntilSubscribed(*publisher, arrivals);

    // One turn: the thread starts, publishes and ends while this thread publishes too.
    inOneTurn([&] {
        std::thread other([&] {
            for (int i = 0; i < 500; ++i)
                publisher->set_gyroscope(i, 0);
        });
        for (int i = 0; i < 500; ++i)
            publisher->set_omnidrive(float(i), 0, 0);
        other.join();
        for (int i = 500; i < 1000; ++i)
            publisher->set_omnidrive(float(i), 0, 0);
    });

    ASSERT_TRUE(spinUntil([&] { return arrivals.seen.size() >= 1500; })) << arrivals.seen.size();
    EXPECT_EQ(arrivals.of("omnidrive"), upTo(1000));
    EXPECT_EQ(arrivals.of("gyroscope"), upTo(500));
}

// A turn that publishes and then disconnects, or deletes its client, still hands over what it
// published before: a disconnect all of it, however large; a deletion what the kernel takes now.
TEST(Batch, ValuesPublishedBeforeTheConnectionEndsInTheSameTurnGoOut) {
    testkit::application("bustest");
    testkit::BusServer server(BUSSERVER_PATH);
    const struct {
        const char* how;
        int images;
        void (*end)(std::unique_ptr<TestClient>&);
    } cases[] = {
        {"disconnect", 15, [](std::unique_ptr<TestClient>& c) { c->disconnectFromServer(); }},
        {"delete", 0, [](std::unique_ptr<TestClient>& c) { c.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        auto publisher = connectedClient(server);
        auto subscriber = connectedClient(server);
        Arrivals arrivals(*subscriber);
        waitUntilSubscribed(*publisher, arrivals);

        inOneTurn([&] {
            for (int i = 0; i < c.images; ++i)
                publisher->set_custom_message0(Arrivals::large(i));
            for (int i = 0; i < 100; ++i)
                publisher->set_set_relay(unsigned(i), true);
            c.end(publisher);
        });

        ASSERT_TRUE(spinUntil([&] { return arrivals.of("set_relay").size() >= 100; }))
            << arrivals.seen.size();
        EXPECT_EQ(arrivals.of("custom_message0"), upTo(c.images));
        EXPECT_EQ(arrivals.of("set_relay"), upTo(100));
    }
}

// A program that ends with std::exit inside a turn (a tool whose later value was refused) hands
// over what it published before when it flushes first; without the flush the turn's values die
// with the process, which shows that the flush is what carries them.
TEST(Batch, AFlushBeforeAnExitInsideTheTurnHandsOverWhatTheTurnPublished) {
    testkit::application("bustest");
    testkit::BusServer server(BUSSERVER_PATH);
    auto subscriber = connectedClient(server);
    auto publisher = connectedClient(server);
    Arrivals arrivals(*subscriber);
    waitUntilSubscribed(*publisher, arrivals);

    testkit::Process flushing(EXIT_IN_TURN_PATH, {server.address(), "50"});
    EXPECT_EQ(flushing.waitForExit(testkit::in(30)), 1) << flushing.output();
    ASSERT_TRUE(spinUntil([&] { return arrivals.of("gyroscope").size() >= 50; }))
        << arrivals.seen.size();
    EXPECT_EQ(arrivals.of("gyroscope"), upTo(50));

    // The same run without the flush, and a last value from this client to know that all the
    // server had has arrived.
    arrivals.seen.clear();
    testkit::Process ending(EXIT_IN_TURN_PATH, {server.address(), "50", "noflush"});
    EXPECT_EQ(ending.waitForExit(testkit::in(30)), 1) << ending.output();
    publisher->set_gyroscope(-2, 0);
    ASSERT_TRUE(
        spinUntil([&] { return !arrivals.seen.empty() && arrivals.seen.back().second == -2; }));
    EXPECT_EQ(arrivals.of("gyroscope"), std::vector<int>{-2});
}

// A test, or a program before exec(), that publishes and then waits without running events: the
// value must not wait for a turn that never ends. The subscriber is a bare socket, so that
// nothing runs this thread's event loop while it waits.
TEST(Batch, OutsideARunningEventLoopAValueGoesOutWithinTheCall) {
    testkit::application("bustest");
    testkit::BusServer server(BUSSERVER_PATH);
    auto publisher = connectedClient(server);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const QByteArray hello = zel::rpc::wire::encodeHello("bare") +
                             zel::rpc::wire::encodeEnable("omnidrive", true) +
                             zel::rpc::wire::encodeEnable("omnidrive_info", true);
    ASSERT_EQ(::send(fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL),
              ssize_t(hello.size()));
    // Reads until a message of the kind comes; false when none comes in time.
    zel::rpc::wire::Reader reader;
    const auto await = [&](zel::rpc::wire::Kind kind, zel::rpc::wire::Message& m) {
        const testkit::Deadline deadline = testkit::in(30);
        while (testkit::Clock::now() < deadline) {
            while (reader.next(m) == zel::rpc::wire::Reader::Result::Message)
                if (m.kind == kind)
                    return true;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            reader.append(buf, n);
        }
        return false;
    };
    zel::rpc::wire::Message m;
    ASSERT_TRUE(await(zel::rpc::wire::Kind::Info, m)) << "the subscription is in place";

    EXPECT_TRUE(publisher->set_omnidrive(0.5f, 0, 0));
    ASSERT_TRUE(await(zel::rpc::wire::Kind::Deliver, m));
    EXPECT_EQ(m.topic, "omnidrive");
    ::close(fd);
}
