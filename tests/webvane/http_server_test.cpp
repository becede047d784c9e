// webvane's HTTP connection layer with small bounds: connections that stay silent are closed by
// their deadlines, and at the connection cap the longest silent one makes room.

#include "HttpServer.h"

#include "WebRig.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using testkit::in;
using webtest::connectTo;

void sendAll(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

// Everything the server sends until it closes the connection; empty with closed false when
// the deadline passes first.
struct Received {
    std::string text;
    bool closed = false;
};
Received readUntilClosed(int fd, testkit::Deadline deadline) {
    Received r;
    char buffer[4096];
    while (testkit::Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            r.closed = true;
            break;
        }
        r.text.append(buffer, std::size_t(n));
    }
    return r;
}

HttpReply ok(HttpRequest&) {
    return HttpReply{200, "text/plain", "ok", {}};
}

TEST(HttpServer, SilentConnectionsAreClosedByTheirDeadlines) {
    HttpLimits limits;
    limits.headerTimeout = std::chrono::milliseconds(200);
    limits.idleTimeout = std::chrono::milliseconds(200);
    HttpServer server(ok, limits);
    server.listen("127.0.0.1", 0);
    struct Case {
        const char* what;
        const char* sent;
        const char* reply; // expected before the close
    };
    const Case cases[] = {
        {"nothing sent", "", ""},
        {"a header begun", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
        {"a request answered, then silence", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK"},
        {"a request answered, then a header begun",
         "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\n", "HTTP/1.1 200 OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = connectTo(server.port());
        ASSERT_GE(fd, 0);
        sendAll(fd, c.sent);
        const Received r = readUntilClosed(fd, in(30));
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.text.rfind(c.reply, 0), 0u) << r.text;
        ::close(fd);
    }
    EXPECT_TRUE(testkit::waitUntil([&] { return server.connectionCount() == 0; }, in(30)));
}

TEST(HttpServer, AtTheCapTheLongestSilentConnectionMakesRoom) {
    HttpLimits limits;
    limits.maxConnections = 2;
    limits.stallTime = std::chrono::milliseconds(0); // a connection silent since it came stalls
    HttpServer server(ok, limits);
    server.listen("127.0.0.1", 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const int silent = connectTo(server.port());
    ASSERT_TRUE(testkit::waitUntil([&] { return server.connectionCount() == 1; }, in(30)));
    // The second one has had a request answered since, so the first is the longest silent.
    const int active = connectTo(server.port());
    sendAll(active, request);
    char buffer[4096];
    ASSERT_GT(::recv(active, buffer, sizeof buffer, 0), 0);

    const int fresh = connectTo(server.port());
    sendAll(fresh, request);
    ASSERT_GT(::recv(fresh, buffer, sizeof buffer, 0), 0);
    EXPECT_TRUE(readUntilClosed(silent, in(30)).closed);
    sendAll(active, request);
    EXPECT_GT(::recv(active, buffer, sizeof buffer, 0), 0);
    for (int fd : {silent, active, fresh})
        ::close(fd);
}

} // namespace

namespace {

// A client that waits for leave to send its body is told to go on when the body is admitted,
// and gets the refusal instead when it is not.
TEST(HttpServer, AClientWaitingToSendItsBodyIsAnswered) {
    HttpLimits limits;
    limits.maxBodyBytes = 16;
    HttpServer server(
        [](HttpRequest& request) {
            return HttpReply{200, "text/plain", request.body.toStdString(), {}};
        },
        limits);
    server.listen("127.0.0.1", 0);
    char buffer[4096];
    const int fd = connectTo(server.port());
    sendAll(fd, "PUT / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\n"
                "Content-Length: 5\r\n\r\n");
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, std::size_t(n)), "HTTP/1.1 100 Continue\r\n\r\n");
    sendAll(fd, "hello");
    const Received reply = readUntilClosed(fd, in(30));
    EXPECT_EQ(reply.text.rfind("HTTP/1.1 200 OK", 0), 0u) << reply.text;
    EXPECT_NE(reply.text.find("\r\n\r\nhello"), std::string::npos) << reply.text;
    ::close(fd);

    const int refused = connectTo(server.port());
    sendAll(refused,
            "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n");
    EXPECT_EQ(readUntilClosed(refused, in(30)).text.rfind("HTTP/1.1 413", 0), 0u);
    ::close(refused);
}

// A barrier for responders: they wait() until letGo(). Its guard() lets them go when it ends,
// also when an assertion ends the test early; made after the server, it ends before the server
// closes (which waits for its responders).
struct Hold {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;

    void wait(std::unique_lock<std::mutex>& lock) {
        released.wait(lock, [&] { return release; });
    }
    void letGo() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        released.notify_all();
    }
    struct Guard {
        Hold& hold;
        ~Guard() { hold.letGo(); }
    };
    Guard guard() { return Guard{*this}; }

    // An answer that holds each request for target until letGo(), counting it in *held first,
    // and answers the others at once.
    std::function<HttpReply(HttpRequest&)> answerHolding(std::string target,
                                                         std::atomic<int>* held) {
        return [this, target, held](HttpRequest& request) {
            if (request.target == target) {
                ++*held;
                std::unique_lock<std::mutex> lock(mutex);
                wait(lock);
            }
            return ok(request);
        };
    }
};

} // namespace

// Requests on the slow lane may wait as long as they like: the workers answer the others
// meanwhile, and close() still ends once the waiting ones are let go.
TEST(HttpServer, RequestsWaitingOnTheSlowLaneHoldNoWorker) {
    HttpLimits limits;
    limits.workerThreads = 1;
    limits.slowThreads = 2;
    Hold hold;
    std::atomic<int> waiting{0};
    HttpServer server(
        [&](const HttpRequest& head) {
            HttpRoute route;
            route.lane = head.target == "/slow" ? HttpLane::Slow : HttpLane::Worker;
            route.answer = hold.answerHolding("/slow", &waiting);
            return route;
        },
        limits);
    server.listen("127.0.0.1", 0);
    const auto guard = hold.guard();

    std::vector<int> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(connectTo(server.port()));
        ASSERT_GE(slow.back(), 0);
        sendAll(slow.back(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(testkit::waitUntil([&] { return waiting == 2; }, in(30)));
    for (int i = 0; i < 3; ++i) {
        const int fd = connectTo(server.port());
        ASSERT_GE(fd, 0);
        sendAll(fd,
                "PUT /drive HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        const Received r = readUntilClosed(fd, in(30));
        EXPECT_EQ(r.text.rfind("HTTP/1.1 200 OK", 0), 0u) << r.text;
        ::close(fd);
    }
    hold.letGo();
    for (int fd : slow) {
        char buffer[64];
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 30000), 1);
        EXPECT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
        ::close(fd);
    }
    server.close();
}

// The slow lane's queue is bounded: with its one thread held and its queue full, one more
// request gets the refusal at once. A queued request whose client has closed its side is not
// handed to the responder when its turn comes.
TEST(HttpServer, TheSlowLaneRefusesWhenFullAndDropsRequestsOfClientsThatLeft) {
    HttpLimits limits;
    limits.slowThreads = 1;
    limits.slowQueued = 2;
    Hold hold;
    std::vector<std::string> answered; // guarded by hold.mutex
    HttpServer server(
        [&](const HttpRequest&) {
            HttpRoute route;
            route.lane = HttpLane::Slow;
            route.answer = [&](HttpRequest& request) {
                std::unique_lock<std::mutex> lock(hold.mutex);
                answered.push_back(request.target);
                hold.released.notify_all();
                hold.wait(lock);
                return ok(request);
            };
            route.refusal = [](const HttpRequest&) {
                return HttpReply{429, "text/plain", "refused", {}};
            };
            return route;
        },
        limits);
    server.listen("127.0.0.1", 0);
    const auto guard = hold.guard();
    const auto request = [&](const std::string& target) {
        const int fd = connectTo(server.port());
        EXPECT_GE(fd, 0);
        sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        return fd;
    };

    const int running = request("/running");
    {
        std::unique_lock<std::mutex> lock(hold.mutex);
        ASSERT_TRUE(hold.released.wait_for(lock, std::chrono::seconds(30),
                                           [&] { return answered.size() == 1; }));
    }
    // Three for two places: the one that comes last is refused, whichever it is.
    std::vector<int> waiting;
    std::vector<pollfd> polls;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(request("/" + std::to_string(i)));
        polls.push_back(pollfd{waiting.back(), POLLIN, 0});
    }
    ASSERT_EQ(::poll(polls.data(), polls.size(), 30000), 1);
    const auto refused =
        std::find_if(polls.begin(), polls.end(), [](const pollfd& p) { return p.revents != 0; });
    char reply[256] = {};
    EXPECT_GT(::recv(refused->fd, reply, sizeof reply - 1, 0), 0);
    EXPECT_EQ(std::string(reply).rfind("HTTP/1.1 429 ", 0), 0u) << reply;
    waiting.erase(waiting.begin() + (refused - polls.begin()));
    ::close(refused->fd);

    // One of the two queued clients leaves; the server's side has its end once it is
    // acknowledged.
    const int gone = waiting[0], queued = waiting[1];
    ::shutdown(gone, SHUT_WR);
    ASSERT_TRUE(testkit::waitUntil(
        [&] {
            tcp_info info{};
            socklen_t size = sizeof info;
            return ::getsockopt(gone, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                   info.tcpi_state == TCP_FIN_WAIT2;
        },
        in(30)));
    hold.letGo();
    for (int fd : {running, queued}) {
        pollfd p{fd, POLLIN, 0};
        char buffer[64];
        EXPECT_EQ(::poll(&p, 1, 30000), 1);
        EXPECT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
    }
    // The leaver's connection is closed without an answer.
    const Received dropped = readUntilClosed(gone, in(30));
    EXPECT_TRUE(dropped.closed);
    EXPECT_EQ(dropped.text, "");
    for (int fd : {running, queued, gone})
        ::close(fd);
    server.close();
    std::lock_guard<std::mutex> lock(hold.mutex);
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(answered[0], "/running");
    EXPECT_NE(answered[1], "/running");
}

namespace {

// A login's place as the throttle gives it: kept while fewer than the bound are kept; the rig
// counts the places alive and those kept.
struct RigPlace final : KeptPlace {
    RigPlace(std::atomic<int>& alive, std::atomic<int>& kept, int bound)
        : m_alive(alive), m_kept(kept), m_bound(bound) {
        ++m_alive;
    }
    ~RigPlace() override {
        --m_alive;
        if (m_keeps)
            --m_kept;
    }
    bool keep() override {
        int now = m_kept.load();
        do {
            if (now >= m_bound)
                return false;
        } while (!m_kept.compare_exchange_weak(now, now + 1));
        return m_keeps = true;
    }

private:
    std::atomic<int>& m_alive;
    std::atomic<int>& m_kept;
    const int m_bound;
    bool m_keeps = false;
};

// A server of few places, whose router marks what a request's target names: "/operator..." and
// "/admin..." rank 1 and 2 (signed in), "/held..." a login the throttle holds, "/login..." one it
// does not hold (both with a place, at most keptLogins of them kept), ".../wait" a login the
// throttle holds with no place (a signed-in session's), ".../hold" waits for the
// test's Hold, ".../large" answers 8 MiB, ".../small" 128 KiB, ".../upload" takes a body up to 32
// MiB and answers its size, "/drive" counts the answers made for it; "...@name" is of session name.
// It counts the heads it has routed, so that a test waits on what the server has seen, never on
// what a client received.
struct CapRig {
    static constexpr std::size_t kLarge = 8 << 20;
    static constexpr std::size_t kSmall = 128 << 10; // less than the kernel holds of a reply
    Hold hold;
    std::atomic<int> holding{0};
    std::atomic<int> routed{0};
    std::atomic<int> drives{0};
    std::atomic<int> places{0}; // RigPlace
    std::atomic<int> kept{0};
    std::unique_ptr<HttpServer> server;

    explicit CapRig(HttpLimits limits, int keptLogins = 64) {
        server = std::make_unique<HttpServer>(
            [this, keptLogins](const HttpRequest& head) {
                HttpRoute route;
                const std::size_t at = head.target.find('@');
                const std::string t = head.target.substr(0, at);
                if (at != std::string::npos)
                    route.session = head.target.substr(at + 1);
                route.rank = t.rfind("/admin", 0) == 0 ? 2 : t.rfind("/operator", 0) == 0 ? 1 : 0;
                if (t == "/held")
                    route.hold = std::chrono::hours(1);
                if (t == "/held/hold") // its turn comes at once, its answer waits
                    route.hold = std::chrono::milliseconds(1);
                if (t.size() > 5 && t.compare(t.size() - 5, 5, "/wait") == 0)
                    route.hold = std::chrono::hours(1); // a signed-in session's login: no place
                if (t.rfind("/held", 0) == 0 || t.rfind("/login", 0) == 0)
                    route.place = std::make_shared<RigPlace>(places, kept, keptLogins);
                const auto endsWith = [t](const std::string& end) {
                    return t.size() >= end.size() &&
                           t.compare(t.size() - end.size(), end.size(), end) == 0;
                };
                if (endsWith("/upload"))
                    route.maxBody = 32 << 20;
                route.answer = [this, t, endsWith](HttpRequest& request) {
                    if (t == "/drive")
                        ++drives;
                    if (endsWith("/large"))
                        return HttpReply{200, "text/plain", std::string(kLarge, 'l'), {}};
                    if (endsWith("/small"))
                        return HttpReply{200, "text/plain", std::string(kSmall, 'l'), {}};
                    if (endsWith("/upload"))
                        return HttpReply{
                            200, "text/plain", std::to_string(request.body.size()), {}};
                    if (endsWith("/hold")) {
                        ++holding;
                        std::unique_lock<std::mutex> lock(hold.mutex);
                        hold.wait(lock);
                    }
                    return ok(request);
                };
                ++routed;
                return route;
            },
            limits);
        server->listen("127.0.0.1", 0);
    }
    ~CapRig() {
        hold.letGo(); // before the server closes, which waits for its responders
        server->close();
    }
    int port() const { return server->port(); }
    HttpServer::Counts counts() const { return server->counts(); }
};

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Whether a request on fd is answered (its reply's first bytes come).
bool answered(int fd, const std::string& target) {
    if (::send(fd, get(target).data(), get(target).size(), MSG_NOSIGNAL) <= 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    char buffer[4096];
    return ::poll(&p, 1, 30000) == 1 && ::recv(fd, buffer, sizeof buffer, 0) > 0;
}

} // namespace

// At the cap a newcomer, which has sent nothing and may be anyone, takes the place of a guest
// connection whatever it is doing before a signed-in one, never of a login the throttle holds or
// of the administrator's. With no spare place to wait in for its header it may be the
// administrator: the operator's connection goes, as the last outside the administrator's own.
// Rows: what the second connection is doing, beside the operator's connection (kept alive and
// silent, or with an answer in the making). A guest that was answering or receiving could not be
// closed, so the operator's silent connection went and after it every newcomer was refused.
TEST(HttpServer, AtTheCapTrustDecidesWhichConnectionGoes) {
    struct Case {
        const char* what;
        const char* operatorTarget; // its last request; ".../hold" keeps it in the making
        const char* other;          // sent on the other connection ("": nothing)
        bool readsReply;            // the other reads its reply before the newcomer comes
        bool otherGoes;             // else the operator's goes
    };
    const Case cases[] = {
        {"a guest whose header has not come", "/operator", "", false, true},
        {"a guest whose header has not come, the operator busy", "/operator/hold", "", false, true},
        {"a guest silent after a request", "/operator", "/", true, true},
        {"a guest with an answer in the making", "/operator", "/guest/hold", false, true},
        {"a guest reading nothing of a large reply", "/operator", "/large", false, true},
        {"a guest whose body stopped", "/operator",
         "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", false, true},
        {"a login the throttle holds", "/operator", "/held", false, false},
        {"a login whose turn came, its answer in the making", "/operator", "/held/hold", false,
         false},
        {"a login not held, its answer in the making", "/operator", "/login/hold", false, false},
        {"the administrator with an answer in the making", "/operator", "/admin/hold", false,
         false},
        {"the administrator silent after a request", "/operator/hold", "/admin", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpLimits limits;
        limits.maxConnections = 2;
        limits.spareConnections = 0; // the newcomer's place is decided before its header
        limits.stallTime = std::chrono::milliseconds(0);
        CapRig rig(limits);
        const std::string otherText = c.other;
        const bool raw = otherText.rfind("PUT ", 0) == 0;
        const int operatorFd = connectTo(rig.port());
        ASSERT_TRUE(answered(operatorFd, "/operator"));
        const bool operatorBusy = std::string(c.operatorTarget) != "/operator";
        if (operatorBusy)
            sendAll(operatorFd, get(c.operatorTarget));
        const int other = connectTo(rig.port());
        ASSERT_GE(other, 0);
        if (c.readsReply) {
            ASSERT_TRUE(answered(other, otherText));
        } else if (!otherText.empty()) {
            sendAll(other, raw ? otherText : get(otherText));
        }
        // The server has taken every head sent, and the answers in the making have begun.
        const int heads = 1 + (operatorBusy ? 1 : 0) + (otherText.empty() ? 0 : 1);
        const int making =
            (operatorBusy ? 1 : 0) +
            (otherText.size() >= 5 && otherText.rfind("/hold") != std::string::npos ? 1 : 0);
        ASSERT_TRUE(testkit::waitUntil(
            [&] {
                return rig.routed == heads && rig.holding == making && rig.counts().open == 2 &&
                       (otherText != "/held" || rig.counts().held == 1);
            },
            in(30)));

        const int fresh = connectTo(rig.port());
        ASSERT_GE(fresh, 0);
        ASSERT_TRUE(testkit::waitUntil(
            [&] { return rig.counts().evicted + rig.counts().refused == 1; }, in(30)));
        EXPECT_EQ(rig.counts().evicted, 1u);
        EXPECT_TRUE(readUntilClosed(c.otherGoes ? other : operatorFd, in(30)).closed);
        EXPECT_TRUE(answered(fresh, "/"));
        rig.hold.letGo();
        if (!c.otherGoes) {
            // The administrator's, or a login whose place is kept, is answered.
            if (!otherText.empty() && !c.readsReply && otherText != "/held") {
                pollfd p{other, POLLIN, 0};
                char buffer[64];
                EXPECT_EQ(::poll(&p, 1, 30000), 1);
                EXPECT_GT(::recv(other, buffer, sizeof buffer, 0), 0);
            }
        } else if (!operatorBusy) {
            EXPECT_TRUE(answered(operatorFd, "/operator"));
        } else {
            pollfd p{operatorFd, POLLIN, 0};
            char buffer[64];
            EXPECT_EQ(::poll(&p, 1, 30000), 1);
            EXPECT_GT(::recv(operatorFd, buffer, sizeof buffer, 0), 0);
        }
        for (int fd : {operatorFd, other, fresh})
            ::close(fd);
    }
}

// At the cap a signed-in session holds its places up to its share: past it (its newcomer
// counted), its idle connections go for anyone, its own newcomer's first; within it, for a
// newcomer whose header shows a higher role or a session with fewer places (a guest's request
// holds one). A newcomer that finds no one waits over the cap for its header; the
// administrator's request then always finds a place, another is closed. Ten operator sessions
// of idle connections within their share had every guest closed. One operator
// session holding every place had the second operator and the administrator closed at once. A
// signed-in session's login waiting for its turn (no place kept) counts as idle: ten sessions
// logging in again and again held every place from a second operator.
TEST(HttpServer, AtTheCapASessionHoldsItsShareAndTheAdministratorAPlace) {
    const std::vector<std::string> oneSession(4, "/operator@A");
    const std::vector<std::string> twoSessions = {"/operator@A", "/operator@A", "/operator@B",
                                                  "/operator@B"};
    const std::vector<std::string> twoBusy = {"/operator/hold@A", "/operator/hold@A",
                                              "/operator/hold@B", "/operator/hold@B"};
    const std::vector<std::string> heldLogins(4, "/held");
    const std::vector<std::string> twoWaiting = {"/operator/wait@A", "/operator/wait@A",
                                                 "/operator/wait@B", "/operator/wait@B"};
    struct Case {
        const char* what;
        std::vector<std::string> open; // the requests of the connections at the cap
        std::string newcomer;          // its request, sent once it is connected
        bool answered;                 // else closed without a reply
        std::uint64_t evicted;
    };
    const Case cases[] = {
        {"one session past its share, a second operator", oneSession, "/operator@B", true, 1},
        {"one session past its share, a guest", oneSession, "/", true, 1},
        {"two sessions within their share, a guest", twoSessions, "/", true, 1},
        {"two sessions within their share, an operator of a third", twoSessions, "/operator@C",
         true, 1},
        {"two sessions within their share, one of them: its own idle goes", twoSessions,
         "/operator@A", true, 1},
        {"two sessions within their share, the administrator", twoSessions, "/admin@D", true, 1},
        {"every place busy, an operator of a third session", twoBusy, "/operator@C", false, 0},
        {"every place busy, the administrator", twoBusy, "/admin@D", true, 0},
        {"every place a held login, the administrator", heldLogins, "/admin@D", true, 0},
        {"every place a signed-in login waiting for its turn, an operator of a third session",
         twoWaiting, "/operator@C", true, 1},
        {"every place a signed-in login waiting for its turn, a guest", twoWaiting, "/", true, 1},
        {"every place busy, a guest", twoBusy, "/", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpLimits limits;
        limits.maxConnections = 4;
        limits.maxPlacesPerSession = 2;
        limits.spareConnections = 1;
        limits.stallTime = std::chrono::milliseconds(0);
        CapRig rig(limits);
        std::vector<int> open;
        int making = 0;
        for (const std::string& target : c.open) {
            open.push_back(connectTo(rig.port()));
            const bool waits = target.find("/wait") != std::string::npos || target == "/held";
            if (target.find("hold") != std::string::npos || waits) {
                sendAll(open.back(), get(target));
                making += waits ? 0 : 1;
            } else {
                ASSERT_TRUE(answered(open.back(), target));
            }
        }
        ASSERT_TRUE(testkit::waitUntil(
            [&] {
                return rig.routed == int(c.open.size()) && rig.holding == making &&
                       rig.counts().open == c.open.size();
            },
            in(30)));

        const int fresh = connectTo(rig.port());
        ASSERT_GE(fresh, 0);
        sendAll(fresh, get(c.newcomer));
        if (c.answered) {
            char buffer[16];
            ASSERT_EQ(::recv(fresh, buffer, 12, MSG_WAITALL), 12);
            EXPECT_EQ(std::string(buffer, 12), "HTTP/1.1 200");
        } else {
            const Received r = readUntilClosed(fresh, in(30));
            EXPECT_TRUE(r.closed);
            EXPECT_EQ(r.text, "");
        }
        const HttpServer::Counts counts = rig.counts();
        EXPECT_EQ(counts.evicted, c.evicted);
        EXPECT_EQ(counts.refused, c.answered ? 0u : 1u);
        rig.hold.letGo();
        for (int fd : open)
            ::close(fd);
        ::close(fresh);
    }
}

namespace {

// Reads a reply at a reader's pace: a burst every 500 ms while paced, then as fast as it goes,
// until its header and body bytes after it have come, the connection ends or the deadline
// passes. Returns what was read.
std::string readBursts(int fd, std::size_t burst, const std::atomic<bool>& paced, std::size_t body,
                       testkit::Deadline deadline) {
    std::string text;
    std::vector<char> buffer(64 * 1024);
    const auto whole = [&] {
        const std::size_t end = text.find("\r\n\r\n");
        return end != std::string::npos && text.size() >= end + 4 + body;
    };
    while (!whole() && testkit::Clock::now() < deadline) {
        const bool slow = paced;
        std::size_t room = slow ? burst : buffer.size();
        while (room > 0 && !whole()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, slow ? 0 : 1000) <= 0)
                break;
            const ssize_t n = ::recv(fd, buffer.data(), std::min(room, buffer.size()), 0);
            if (n <= 0)
                return text; // ended or reset
            text.append(buffer.data(), std::size_t(n));
            room -= std::min(room, std::size_t(n));
        }
        if (slow)
            std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the reader's own pace
    }
    return text;
}

// Sends text at a sender's pace: a burst every 500 ms while paced, then the rest at once.
void sendBursts(int fd, const std::string& text, std::size_t burst,
                const std::atomic<bool>& paced) {
    std::size_t done = 0;
    while (done < text.size()) {
        const std::size_t piece = paced ? std::min(burst, text.size() - done) : text.size() - done;
        const ssize_t n = ::send(fd, text.data() + done, piece, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += std::size_t(n);
        if (paced)
            std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the sender's own pace
    }
}

} // namespace

// A signed-in transfer in progress is never cut for a newcomer while its session has idle
// connections to give: an operator's download of 8 MiB read at 200 KiB/s in bursts, and an
// administrator's upload of 8 MiB sent with pauses, while the administrator (a second one, for
// the upload) opens 20 connections at the cap. Every transfer makes no progress here (a stall
// time of 0): a pause counted as idle and went before the session's idle connections, so the
// download was reset after 911 KiB and the upload at 1.3 MB.
TEST(HttpServer, ASignedInTransferIsNotCutWhileItsSessionHasIdlePlaces) {
    struct Case {
        const char* what;
        std::string role;     // of the transfer's session and its idle connections
        std::string session;  // "@name"
        std::string transfer; // "/large" or "/small" (downloads), "/upload"
        std::size_t burst;    // bytes every 500 ms while the newcomers come
        std::string newcomer; // the request of each of the 20 newcomers
    };
    const Case cases[] = {
        {"an operator's download, the administrator comes", "/operator", "@O1", "/large",
         100 * 1024, "/admin@A"},
        {"an operator's reply handed to the kernel whole, not read yet, the administrator comes",
         "/operator", "@O1", "/small", 0, "/admin@A"},
        {"an administrator's upload, a second one comes", "/admin", "@A1", "/upload", 64 * 1024,
         "/admin@A2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpLimits limits;
        limits.maxConnections = 24;
        limits.spareConnections = 16;
        limits.stallTime = std::chrono::milliseconds(0);
        CapRig rig(limits);
        // The transfer begins first, so that it is the longest silent of its session.
        std::vector<int> open;
        const int transfer = connectTo(rig.port());
        open.push_back(transfer);
        std::atomic<bool> paced{true};
        const std::string body(CapRig::kLarge, 'u');
        std::string got;
        std::thread mover;
        const bool download = c.transfer != "/upload";
        const std::size_t size = c.transfer == "/small" ? CapRig::kSmall : CapRig::kLarge;
        if (download) {
            sendAll(transfer, get(c.role + c.transfer + c.session));
            mover = std::thread([&] { got = readBursts(transfer, c.burst, paced, size, in(120)); });
        } else {
            sendAll(transfer, "PUT " + c.role + c.transfer + c.session +
                                  " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n");
            mover = std::thread([&] {
                sendBursts(transfer, body, c.burst, paced);
                // Its answer: the body's size, as the server received it.
                std::atomic<bool> fast{false};
                got = readBursts(transfer, 0, fast, std::to_string(body.size()).size(), in(60));
            });
        }
        // A reply that fits in the kernel is handed to it whole: its connection is between
        // requests, its reply still on its way.
        ASSERT_TRUE(testkit::waitUntil(
            [&] { return rig.routed == 1 && (size != CapRig::kSmall || rig.counts().idle == 1); },
            in(30)));
        for (int i = 0; i < 22; ++i) {
            open.push_back(connectTo(rig.port()));
            ASSERT_TRUE(answered(open.back(), c.role + c.session));
        }

        int admitted = 0;
        for (int i = 0; i < 20; ++i) {
            open.push_back(connectTo(rig.port()));
            admitted += answered(open.back(), c.newcomer) ? 1 : 0;
        }
        paced = false;
        mover.join();
        EXPECT_EQ(admitted, 20);
        EXPECT_EQ(rig.counts().refused, 0u);
        if (!download) {
            EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
            EXPECT_NE(got.find("\r\n\r\n" + std::to_string(body.size())), std::string::npos) << got;
        } else {
            const std::size_t end = got.find("\r\n\r\n");
            ASSERT_NE(end, std::string::npos) << got.substr(0, 200);
            EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);
            EXPECT_EQ(got.size() - end - 4, size);
            EXPECT_EQ(got.find_first_not_of('l', end + 4), std::string::npos);
        }
        for (int fd : open)
            ::close(fd);
    }
}

// An upload whose client waits for "100 Continue" before it sends (curl does so for large bodies)
// is on its way from then on, as a header is: an idle guest goes first for a newcomer. It made no
// progress at once and was the first to go, for the round trip of the 100 Continue.
TEST(HttpServer, AnUploadAskedForByContinueIsOnItsWay) {
    HttpLimits limits;
    limits.maxConnections = 2;
    limits.stallTime = std::chrono::seconds(30);
    CapRig rig(limits);
    const int idle = connectTo(rig.port());
    ASSERT_TRUE(answered(idle, "/"));
    const int upload = connectTo(rig.port());
    sendAll(upload, "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                    "Expect: 100-continue\r\n\r\n");
    char buffer[256];
    const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ASSERT_EQ(::recv(upload, buffer, kContinue.size(), MSG_WAITALL), ssize_t(kContinue.size()));
    EXPECT_EQ(std::string(buffer, kContinue.size()), kContinue);

    const int fresh = connectTo(rig.port());
    ASSERT_TRUE(testkit::waitUntil([&] { return rig.counts().evicted == 1; }, in(30)));
    EXPECT_TRUE(readUntilClosed(idle, in(30)).closed);
    sendAll(upload, "body");
    const ssize_t n = ::recv(upload, buffer, sizeof buffer, 0);
    EXPECT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, std::size_t(std::max<ssize_t>(n, 0))).rfind("HTTP/1.1 200", 0),
              0u);
    EXPECT_TRUE(answered(fresh, "/"));
    for (int fd : {idle, upload, fresh})
        ::close(fd);
}

// Logins being answered keep their places as far as the throttle's places let them: one it keeps
// none for is answered as a guest's request, and goes for a newcomer. Every place comes back
// once its reply is written or its connection closed (a body that never came, a login
// displaced). Logins from many addresses, each on its own turn, kept every place while the
// workers were behind.
TEST(HttpServer, LoginsKeepAtMostTheirShareOfPlaces) {
    HttpLimits limits;
    limits.maxConnections = 2;
    limits.stallTime = std::chrono::milliseconds(0);
    CapRig rig(limits, 1);
    const int first = connectTo(rig.port());
    sendAll(first, get("/login/hold"));
    ASSERT_TRUE(testkit::waitUntil([&] { return rig.holding == 1; }, in(30)));
    const int second = connectTo(rig.port());
    sendAll(second, get("/login/hold"));
    ASSERT_TRUE(testkit::waitUntil([&] { return rig.holding == 2; }, in(30)));
    EXPECT_EQ(rig.counts().held, 1u);
    EXPECT_EQ(rig.kept, 1);

    const int fresh = connectTo(rig.port());
    ASSERT_TRUE(testkit::waitUntil([&] { return rig.counts().evicted == 1; }, in(30)));
    EXPECT_EQ(rig.counts().refused, 0u);
    EXPECT_TRUE(readUntilClosed(second, in(30)).closed);
    rig.hold.letGo();
    pollfd p{first, POLLIN, 0};
    char buffer[64];
    EXPECT_EQ(::poll(&p, 1, 30000), 1);
    EXPECT_GT(::recv(first, buffer, sizeof buffer, 0), 0);
    EXPECT_TRUE(testkit::waitUntil([&] { return rig.kept == 0; }, in(30))); // first kept alive
    EXPECT_TRUE(answered(fresh, "/"));
    sendAll(fresh, "PUT /login HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
    ASSERT_TRUE(testkit::waitUntil([&] { return rig.routed == 4; }, in(30)));
    for (int fd : {first, second, fresh})
        ::close(fd);
    EXPECT_TRUE(testkit::waitUntil([&] { return rig.places == 0 && rig.kept == 0; }, in(30)));
}

// A guest's request that waits for a worker when its connection goes to a newcomer: a command (a
// stop, a drive) is still carried out, only its answer is lost; a read is left undone. Before,
// the command was dropped with the connection.
TEST(HttpServer, ACommandWhoseConnectionGoesAtTheCapIsStillCarriedOut) {
    for (const bool command : {true, false}) {
        SCOPED_TRACE(command ? "POST" : "GET");
        HttpLimits limits;
        limits.maxConnections = 2;
        limits.stallTime = std::chrono::milliseconds(0);
        limits.workerThreads = 1;
        CapRig rig(limits);
        // The operator's answer in the making holds the one worker.
        const int operatorFd = connectTo(rig.port());
        ASSERT_TRUE(answered(operatorFd, "/operator"));
        sendAll(operatorFd, get("/operator/hold"));
        // The other's request is sent once the worker holds, so that it waits behind it.
        ASSERT_TRUE(testkit::waitUntil([&] { return rig.holding == 1; }, in(30)));
        const int other = connectTo(rig.port());
        sendAll(other, command ? "POST /drive HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
                               : get("/drive"));
        ASSERT_TRUE(testkit::waitUntil([&] { return rig.routed == 3; }, in(30)));

        const int fresh = connectTo(rig.port());
        ASSERT_TRUE(testkit::waitUntil([&] { return rig.counts().evicted == 1; }, in(30)));
        EXPECT_TRUE(readUntilClosed(other, in(30)).closed);
        rig.hold.letGo();
        // The one worker takes its jobs in turn: the newcomer's answer comes after the other's.
        EXPECT_TRUE(answered(fresh, "/"));
        EXPECT_EQ(rig.drives, command ? 1 : 0);
        for (int fd : {operatorFd, other, fresh})
            ::close(fd);
    }
}

// At the cap an address that holds maxGuestsPerAddress guest connections takes its own places
// for more, never another address's (whose guest is older), nor its own signed-in connection's;
// when all of them are held logins, a guest's request is refused, the administrator's answered.
TEST(HttpServer, AtTheCapGuestsAreBoundedPerAddress) {
    HttpLimits limits;
    limits.maxConnections = 4;
    limits.maxGuestsPerAddress = 2;
    limits.stallTime = std::chrono::milliseconds(0);
    CapRig rig(limits);
    const char* crowd = "127.0.0.2";
    const int operatorFd = connectTo(rig.port(), crowd);
    ASSERT_TRUE(answered(operatorFd, "/operator"));
    const int elsewhere = connectTo(rig.port(), "127.0.0.3");
    ASSERT_TRUE(testkit::waitUntil([&] { return rig.counts().open == 2; }, in(30)));
    const int first = connectTo(rig.port(), crowd);
    ASSERT_TRUE(testkit::waitUntil([&] { return rig.counts().open == 3; }, in(30)));
    const int second = connectTo(rig.port(), crowd);
    ASSERT_TRUE(answered(second, "/")); // silent after a request: above one that sent nothing
    const int third = connectTo(rig.port(), crowd);
    ASSERT_GE(third, 0);
    ASSERT_TRUE(testkit::waitUntil([&] { return rig.counts().evicted == 1; }, in(30)));
    EXPECT_TRUE(readUntilClosed(first, in(30)).closed);
    EXPECT_TRUE(answered(third, "/"));
    for (int fd : {elsewhere, second})
        EXPECT_TRUE(answered(fd, "/")) << fd;
    EXPECT_TRUE(answered(operatorFd, "/operator"));

    // Two held logins fill the address's guest places: a third connection waits for its header
    // in a spare place, and is refused once it shows a guest's request. The administrator
    // behind the same address gets in: it was refused with the guests before its header came.
    for (int fd : {second, third})
        sendAll(fd, get("/held"));
    ASSERT_TRUE(testkit::waitUntil([&] { return rig.counts().held == 2; }, in(30)));
    const int refused = connectTo(rig.port(), crowd);
    sendAll(refused, get("/"));
    ASSERT_TRUE(testkit::waitUntil([&] { return rig.counts().refused == 1; }, in(30)));
    const Received r = readUntilClosed(refused, in(30));
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.text, "");
    const int admin = connectTo(rig.port(), crowd);
    EXPECT_TRUE(answered(admin, "/admin@A"));
    EXPECT_EQ(rig.counts().held, 2u);
    EXPECT_EQ(rig.counts().evicted, 2u); // the other address's guest, for the administrator
    EXPECT_EQ(rig.counts().refused, 1u);
    for (int fd : {operatorFd, elsewhere, first, second, third, refused, admin})
        ::close(fd);
}

// A reply its reader does not take is closed by the send time-out (300 guests pipelining large
// replies they never read held every place for 30 s); a reader that takes it gets all of it.
TEST(HttpServer, AReplyItsReaderDoesNotTakeIsClosed) {
    HttpLimits limits;
    limits.sendTimeout = std::chrono::milliseconds(300);
    limits.replyGrace = std::chrono::milliseconds(300);
    limits.minReplyRate = 64 * 1024;
    CapRig rig(limits);
    const int unread = connectTo(rig.port());
    sendAll(unread, get("/large"));
    ASSERT_TRUE(testkit::waitUntil([&] { return rig.counts().slowReaders == 1; }, in(30)));
    EXPECT_TRUE(testkit::waitUntil([&] { return rig.counts().open == 0; }, in(30)));

    const int reader = connectTo(rig.port());
    sendAll(reader, get("/large"));
    // The body alone is 8 MiB: a reader served to the end gets more than that with the header.
    const std::size_t expected = 8u << 20;
    std::size_t got = 0;
    char buffer[65536];
    pollfd p{reader, POLLIN, 0};
    while (got <= expected && ::poll(&p, 1, 30000) == 1) {
        const ssize_t n = ::recv(reader, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    EXPECT_GT(got, expected);
    EXPECT_EQ(rig.counts().slowReaders, 1u);
    ::close(unread);
    ::close(reader);
}

// A carriage return that ends no line is refused at once, not after the header's deadline.
TEST(HttpServer, ABareCarriageReturnIsRefusedAtOnce) {
    HttpLimits limits;
    limits.headerTimeout = std::chrono::hours(1);
    HttpServer server(ok, limits);
    server.listen("127.0.0.1", 0);
    const char* cases[] = {
        "GET / HTTP/1.1\rHost: x\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\rX: y\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\n\r\r\n",
    };
    for (const char* request : cases) {
        SCOPED_TRACE(request);
        const int fd = connectTo(server.port());
        sendAll(fd, request);
        const Received r = readUntilClosed(fd, in(30));
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.text.rfind("HTTP/1.1 400 ", 0), 0u) << r.text;
        ::close(fd);
    }
    // Line ends split between two writes are no bare carriage return.
    const int fd = connectTo(server.port());
    sendAll(fd, "GET / HTTP/1.1\r");
    ASSERT_TRUE(testkit::waitUntil([&] { return server.connectionCount() == 1; }, in(30)));
    sendAll(fd, "\nHost: x\r");
    sendAll(fd, "\nConnection: close\r\n\r\n");
    EXPECT_EQ(readUntilClosed(fd, in(30)).text.rfind("HTTP/1.1 200 ", 0), 0u);
    ::close(fd);
}

namespace {

// A population at the cap: each member a connection from its own address that sends its head
// once connected and reads as told (every reply as it comes, 2 KiB every 100 ms, or nothing),
// opened again once the server has closed it when reopen is set. Its thread looks every 20 ms.
struct Crowd {
    enum class Reads { All, Slowly, Nothing };
    struct Member {
        std::string head;
        std::string from;
        int fd = -1;
    };
    int port;
    Reads reads;
    bool reopen;
    std::vector<Member> members;
    std::atomic<bool> on{true};
    std::thread thread;

    Crowd(int p, Reads r, bool again, std::vector<Member> m)
        : port(p), reads(r), reopen(again), members(std::move(m)) {
        for (Member& member : members)
            open(member);
        thread = std::thread([this] {
            char buffer[64 * 1024];
            auto nextRead = testkit::Clock::now();
            while (on) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const bool readNow = testkit::Clock::now() >= nextRead;
                if (readNow)
                    nextRead += std::chrono::milliseconds(100);
                for (Member& member : members) {
                    if (webtest::stateOf(member.fd) != TCP_ESTABLISHED) {
                        if (!reopen)
                            continue;
                        ::close(member.fd);
                        open(member);
                    }
                    if (reads == Reads::All || (reads == Reads::Slowly && readNow))
                        ::recv(member.fd, buffer, reads == Reads::All ? sizeof buffer : 2048,
                               MSG_DONTWAIT);
                }
            }
        });
    }
    ~Crowd() {
        on = false;
        thread.join();
        for (Member& member : members)
            ::close(member.fd);
    }
    // The server may close a member's connection before its head is sent (it is the crowd that
    // gives up its places): the next round opens it again.
    void open(Member& member) {
        member.fd = connectTo(port, member.from.c_str());
        (void)::send(member.fd, member.head.data(), member.head.size(), MSG_NOSIGNAL);
    }
};

// count members sending head, from addresses 127.0.4.1 to 127.0.4.addresses in turn.
std::vector<Crowd::Member> members(int count, int addresses,
                                   const std::function<std::string(int)>& head) {
    std::vector<Crowd::Member> all;
    for (int i = 0; i < count; ++i)
        all.push_back({head(i), "127.0.4." + std::to_string(i % addresses + 1)});
    return all;
}

// How many of each newcomer's requests, each on a fresh connection from an address of its own,
// are answered: a second operator's, a guest's, the administrator's login with a fresh session
// (a login the throttle keeps a place for, heard as a guest's) and the administrator's request.
// Until its header is read a newcomer is anyone's: when the server's threads are starved and the
// crowd reconnects faster than headers are read, a newcomer waiting in a spare place goes to a
// newer one. As a browser does on a reset, a request is tried again on a fresh connection, up to
// three times; the lockouts these rows guard against closed every try.
struct Outcomes {
    int operatorAnswered = 0;
    int guestAnswered = 0;
    int loginAnswered = 0;
    int adminAnswered = 0;
};

Outcomes newcomers(int port, int each, const char* adminFrom = "127.0.5.3") {
    Outcomes o;
    const auto fresh = [port](const char* from, const std::string& target) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int fd = connectTo(port, from);
            const bool yes = fd >= 0 && answered(fd, target);
            ::close(fd);
            if (yes)
                return 1;
        }
        return 0;
    };
    for (int i = 0; i < each; ++i) {
        o.operatorAnswered += fresh("127.0.5.1", "/operator@T");
        o.guestAnswered += fresh("127.0.5.2", "/");
        o.loginAnswered += fresh(adminFrom, "/login");
        o.adminAnswered += fresh(adminFrom, "/admin@A");
    }
    return o;
}

void expectAllAnswered(const Outcomes& o, int each) {
    EXPECT_EQ(o.operatorAnswered, each);
    EXPECT_EQ(o.guestAnswered, each);
    EXPECT_EQ(o.loginAnswered, each);
    EXPECT_EQ(o.adminAnswered, each);
}

} // namespace

// One session past its share holds no place from anyone: 20 connections of one operator
// session from four addresses (a share of 4, a cap of 16), opened again whenever closed, each
// announcing a body it does not send, downloading without reading, reading slowly or idle.
// Its transfers were never displaced, so a second operator's drives, guests and the
// administrator's login were closed (1, 0 and 0 of 12, 12 and 6).
TEST(HttpServer, OneSessionPastItsShareHoldsNoPlaceFromAnyone) {
    struct Case {
        const char* what;
        std::string head;
        Crowd::Reads reads;
    };
    const Case cases[] = {
        {"bodies announced and not sent",
         "PUT /operator/upload@S HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n",
         Crowd::Reads::Nothing},
        {"downloads not read", get("/operator/large@S"), Crowd::Reads::Nothing},
        {"downloads read 2 KiB every 100 ms", get("/operator/large@S"), Crowd::Reads::Slowly},
        {"idle between requests", get("/operator@S"), Crowd::Reads::All},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpLimits limits;
        limits.maxConnections = 16;
        limits.spareConnections = 4;
        limits.maxPlacesPerSession = 4;
        CapRig rig(limits);
        Crowd crowd(rig.port(), c.reads, true, members(20, 4, [&](int) { return c.head; }));
        ASSERT_TRUE(testkit::waitUntil([&] { return rig.counts().open >= 16; }, in(30)));
        expectAllAnswered(newcomers(rig.port(), 6), 6);
    }
}

// Sessions within their share fill every place and open again whatever is closed: five operator
// sessions of four idle connections each (a share of 4, a cap of 16), or of four logins waiting
// for their turn (no place kept). The spare places filled with signed-in connections that had
// displaced newcomers waiting for their header, and the administrator was closed at accept
// (0 of 6), a second operator and guests too (0 of 12). A guest's request takes the place of a
// session's idle connection, whose client opens it again: a newcomer not heard yet reaches a
// guest's request being answered before a session's idle connection, so the guest's may go
// before its reply is out: guests get in, not every time. A newcomer not heard yet took the
// spare place of the newest waiting for its header, so the crowd's reconnects closed the
// administrator's before its header was read (5 of 6).
TEST(HttpServer, SessionsWithinTheirShareLeaveTheSparePlacesFree) {
    struct Case {
        const char* what;
        std::string target; // of session S<n>
    };
    const Case cases[] = {
        {"idle connections", "/operator@S"},
        {"logins waiting for their turn", "/operator/wait@S"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpLimits limits;
        limits.maxConnections = 16;
        limits.spareConnections = 4;
        limits.maxPlacesPerSession = 4;
        CapRig rig(limits);
        Crowd crowd(rig.port(), Crowd::Reads::All, true,
                    members(20, 4, [&](int i) { return get(c.target + std::to_string(i % 5)); }));
        ASSERT_TRUE(testkit::waitUntil([&] { return rig.counts().open >= 16; }, in(30)));
        const Outcomes o = newcomers(rig.port(), 6);
        EXPECT_EQ(o.operatorAnswered, 6);
        EXPECT_GE(o.guestAnswered, 1);
        EXPECT_EQ(o.loginAnswered, 6);
        EXPECT_EQ(o.adminAnswered, 6);
    }
}

// The administrator behind an address whose guests are at their bound (4 of a cap of 8, the
// other places an operator's idle connections within their share): its login with a fresh
// session (heard as a guest's, a place kept by the throttle) waits for its check over the cap,
// its requests take a place. The login was closed as a guest's (0 of 6).
TEST(HttpServer, TheAdministratorBehindAGuestsAddressGetsIn) {
    struct Case {
        const char* what;
        std::vector<std::string> guests; // the address's four guests' requests
    };
    const Case cases[] = {
        {"idle guests", {"/", "/", "/", "/"}},
        {"logins the throttle holds", {"/held", "/held", "/held", "/held"}},
        {"two idle, two held", {"/", "/held", "/", "/held"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpLimits limits;
        limits.maxConnections = 8;
        limits.spareConnections = 4;
        limits.maxGuestsPerAddress = 4;
        limits.maxPlacesPerSession = 4;
        CapRig rig(limits);
        std::vector<Crowd::Member> all;
        for (const std::string& target : c.guests)
            all.push_back({get(target), "127.0.5.3"});
        for (int i = 0; i < 4; ++i)
            all.push_back({get("/operator@O"), "127.0.4.1"});
        Crowd crowd(rig.port(), Crowd::Reads::All, false, std::move(all));
        ASSERT_TRUE(testkit::waitUntil([&] { return rig.counts().open == 8; }, in(30)));
        const Outcomes o = newcomers(rig.port(), 3);
        EXPECT_EQ(o.loginAnswered, 3);
        EXPECT_EQ(o.adminAnswered, 3);
        EXPECT_EQ(o.operatorAnswered, 3);
    }
}

// A crowd being answered: 30 guests from eight addresses (a cap of 16), each pipelining 8
// replies of 128 KiB and reading 2 KiB every 100 ms, or nothing, and opening again when closed.
// Each newcomer takes a crowd's place being answered, not the operator's or the administrator's
// fresh connection before its header: a header on its way went before a request being
// answered, the newest first, and the operator's fresh drives were lost (270 of 277).
TEST(HttpServer, ACrowdBeingAnsweredLeavesFreshConnectionsTheirPlace) {
    std::string pipelined;
    for (int i = 0; i < 8; ++i)
        pipelined += get("/small");
    for (const Crowd::Reads reads : {Crowd::Reads::Slowly, Crowd::Reads::Nothing}) {
        SCOPED_TRACE(reads == Crowd::Reads::Slowly ? "read slowly" : "not read");
        HttpLimits limits;
        limits.maxConnections = 16;
        limits.spareConnections = 4;
        CapRig rig(limits);
        Crowd crowd(rig.port(), reads, true, members(30, 8, [&](int) { return pipelined; }));
        ASSERT_TRUE(testkit::waitUntil([&] { return rig.counts().evicted >= 14; }, in(30)));
        const Outcomes o = newcomers(rig.port(), 12);
        EXPECT_EQ(o.operatorAnswered, 12);
        EXPECT_EQ(o.adminAnswered, 12);
    }
}
