// webvane under load and hostile clients, limited to 1,024 descriptors as on the robot: many
// clients of a static file at once, bodies that stop short, endless headers, bodies over the
// limit, many large bodies at once, idle and slow connections, pipelined requests. Each attack
// is checked the way it was found: memory and descriptors from /proc, a fresh request answered
// while it runs, and SIGTERM ending webvane.

#include "WebRig.h"
#include "frozenfs.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

using testkit::in;
using webtest::connectTo;
using webtest::http;
using webtest::HttpReply;
using webtest::Webvane;

constexpr std::size_t kMiB = 1024 * 1024;

// webvane beside the bus server, at the usual limit of 1,024 descriptors. Freed memory goes
// back at once in the sanitizer build too, so that resident memory shows what is held.
struct Attacked {
    testkit::BusServer bus{BUSSERVER_PATH};
    testkit::Sandbox sandbox;
    std::unique_ptr<Webvane> web;

    explicit Attacked(std::map<std::string, std::string> settings = {},
                      testkit::ProcessOptions options = {}, std::vector<std::string> args = {}) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.env = {std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                       ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"};
        web = std::make_unique<Webvane>(sandbox, bus.address(), settings, args, options);
        const rlimit limit{1024, 1024};
        EXPECT_EQ(::prlimit(web->process().pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
        // Its connection to the robot is made after it listens; a count of descriptors taken
        // before that would hold it against the attack.
        EXPECT_TRUE(testkit::waitForFile(sandbox.log() + "/webvane", "\\| Connected", in(30)));
    }

    int port() const { return web->port(); }
    std::string log() const { return testkit::readFile(sandbox.log() + "/webvane"); }

    // A field of /proc/<pid>/status in kB: "VmRSS" now, "VmHWM" the peak.
    long memoryKb(const std::string& field) const {
        return testkit::statusKb(web->process().pid(), field);
    }

    // webvane's open descriptors; with a kind ("socket:"), those whose target begins with it.
    int descriptors(const std::string& kind = std::string()) const {
        const std::string folder = "/proc/" + std::to_string(web->process().pid()) + "/fd";
        DIR* dir = ::opendir(folder.c_str());
        int count = 0;
        while (dir) {
            const dirent* entry = ::readdir(dir);
            if (!entry)
                break;
            if (entry->d_name[0] == '.')
                continue;
            char target[64] = {};
            count += kind.empty() || (::readlink((folder + "/" + entry->d_name).c_str(), target,
                                                 sizeof target - 1) > 0 &&
                                      std::string(target).rfind(kind, 0) == 0);
        }
        if (dir)
            ::closedir(dir);
        return count;
    }

    // A fresh client is answered within the bound.
    bool answersAFreshRequest() const {
        return http(port(), "GET", "/data/odometry", {}, {}, in(10)).status == 200;
    }

    void endsOnSigterm() {
        web->process().signal(SIGTERM);
        EXPECT_EQ(web->process().waitForExit(in(10)), 0);
    }
};

struct AttackResult {
    std::string reply; // what came back before the connection ended
    std::size_t sent = 0;
};

// Sends head, then filler over and over up to limit bytes in all, reading whatever comes back
// meanwhile; ends when webvane closes the connection or everything is sent and read.
AttackResult attack(int port, const std::string& head, const std::string& filler, std::size_t limit,
                    testkit::Deadline deadline = in(60)) {
    AttackResult result;
    const int fd = connectTo(port);
    if (fd < 0)
        return result;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string pending = head;
    char buffer[65536];
    while (testkit::Clock::now() < deadline) {
        const bool sending = result.sent < limit;
        pollfd p{fd, short(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 1000) < 0)
            break;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            result.reply.append(buffer, std::size_t(n));
        }
        if (sending && (p.revents & POLLOUT)) {
            if (pending.empty())
                pending = filler;
            const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN)
                break;
            if (n > 0) {
                pending.erase(0, std::size_t(n));
                result.sent += std::size_t(n);
            }
        }
    }
    ::close(fd);
    return result;
}

// A request's head with a body of the given length to follow.
std::string bodyHead(const std::string& method, const std::string& target, std::size_t length,
                     const std::string& extra = {}) {
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

int statusOf(const std::string& reply) {
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : 0;
}

// 64 connections fetching a static file once hung every request thread for good.
TEST(WebvaneUnderLoad, ManyClientsOfAStaticFileAtOnce) {
    Attacked rig;
    const std::string page(16 * 1024, 'p');
    testkit::writeFile(rig.web->www() + "/page.html", page);
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i) {
        clients.emplace_back([&] {
            for (int k = 0; k < 8; ++k) {
                const HttpReply r = http(rig.port(), "GET", "/page.html", {}, {}, in(60));
                if (r.status == 200 && r.body == page)
                    ++served;
            }
        });
    }
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(served.load(), 64 * 8);
    EXPECT_TRUE(rig.answersAFreshRequest());
    rig.endsOnSigterm();
}

// Bodies that stop short, their clients gone: nothing of them stays, neither descriptors nor
// memory.
TEST(WebvaneUnderLoad, BodiesThatStopShortLeaveNothingBehind) {
    struct Case {
        const char* what;
        const char* target;
        int count;
        std::size_t declared, sent;
    };
    const Case cases[] = {
        {"more requests than descriptors", "/data/omnidrive", 1100, 4096, 100},
        {"one large upload", "/data/uploadProgram", 1, 15 * kMiB, 15 * kMiB - 1},
    };
    Attacked rig;
    ASSERT_TRUE(rig.answersAFreshRequest()); // what the first request opens for good
    const int baseFds = rig.descriptors();
    const long baseRss = rig.memoryKb("VmRSS");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string head = bodyHead("PUT", c.target, c.declared);
        for (int i = 0; i < c.count; ++i) {
            const int fd = connectTo(rig.port());
            ASSERT_GE(fd, 0);
            std::string request = head + std::string(c.sent, 'x');
            for (std::size_t done = 0; done < request.size();) {
                const ssize_t n =
                    ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
                ASSERT_GT(n, 0);
                done += std::size_t(n);
            }
            ::close(fd);
        }
        EXPECT_TRUE(testkit::waitUntil([&] { return rig.descriptors() <= baseFds; }, in(30)))
            << rig.descriptors() << " descriptors, " << baseFds << " before";
        EXPECT_TRUE(
            testkit::waitUntil([&] { return rig.memoryKb("VmRSS") < baseRss + 8 * 1024; }, in(30)))
            << rig.memoryKb("VmRSS") << " kB resident, " << baseRss << " kB before";
        EXPECT_TRUE(rig.answersAFreshRequest());
    }
    rig.endsOnSigterm();
}

// A header that never ends is cut off with 431 once it passes 64 KiB; a body declared over
// 32 MiB gets its 413 at once, for any method, and is not read. Neither is kept in memory.
TEST(WebvaneUnderLoad, OversizedRequestsAreRefusedEarly) {
    std::string headerLines;
    while (headerLines.size() < 64 * 1024)
        headerLines += "X-Filler: " + std::string(1000, 'a') + "\r\n";
    const std::string bodyBytes(64 * 1024, 'x');
    struct Case {
        const char* what;
        std::string head;
        const std::string& filler;
        int status;
    };
    const Case cases[] = {
        {"endless header", "GET / HTTP/1.1\r\nHost: x\r\n", headerLines, 431},
        {"PUT of 2 GiB", bodyHead("PUT", "/data/omnidrive", std::size_t(2048) * kMiB), bodyBytes,
         413},
        {"GET with 300 MB", bodyHead("GET", "/data/odometry", 300 * kMiB), bodyBytes, 413},
    };
    Attacked rig;
    const long basePeak = rig.memoryKb("VmHWM");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AttackResult r = attack(rig.port(), c.head, c.filler, 48 * kMiB);
        EXPECT_EQ(statusOf(r.reply), c.status) << r.reply.substr(0, 200);
        EXPECT_LT(r.sent, 32 * kMiB);
    }
    EXPECT_LT(rig.memoryKb("VmHWM"), basePeak + 16 * 1024);
    EXPECT_TRUE(rig.answersAFreshRequest());
    rig.endsOnSigterm();
}

// Many large bodies at once: each request is answered (or refused with 503 while the bodies in
// flight are at their bound), and memory is bounded by the bodies in flight, not by how many
// clients send. The bodies are uploads that are no JSON, which the handler refuses at their first
// byte, so that what is held is the connection layer's alone.
TEST(WebvaneUnderLoad, ManyLargeBodiesAtOnceStayWithinABound) {
    Attacked rig;
    const long basePeak = rig.memoryKb("VmHWM");
    const std::size_t size = 30 * kMiB;
    std::vector<int> statuses(10);
    std::vector<std::thread> clients;
    for (int& status : statuses) {
        clients.emplace_back([&] {
            status = statusOf(
                attack(rig.port(),
                       bodyHead("PUT", "/data/uploadProgram", size, "Connection: close\r\n"),
                       std::string(64 * 1024, 'x'), size)
                    .reply);
        });
    }
    for (std::thread& t : clients)
        t.join();
    for (int status : statuses)
        EXPECT_TRUE(status == 200 || status == 503) << status;
    // Ten bodies held at once would be 300 MiB; the bound lets three in.
    EXPECT_LT(rig.memoryKb("VmHWM"), basePeak + 120 * 1024);
    EXPECT_TRUE(rig.answersAFreshRequest());
    rig.endsOnSigterm();
}

// More idle and slow connections than webvane has descriptors: a fresh client still gets in,
// webvane keeps to its cap, and a header that does not come in time ends its connection.
TEST(WebvaneUnderLoad, IdleAndSlowConnectionsDoNotLockOutAFreshClient) {
    Attacked rig;
    ASSERT_TRUE(rig.answersAFreshRequest()); // what the first request opens for good
    const int baseFds = rig.descriptors();
    std::vector<int> held;
    for (int i = 0; i < 1100; ++i) {
        const int fd = connectTo(rig.port());
        ASSERT_GE(fd, 0);
        if (i % 2) {
            const std::string partial = "GET / HTTP/1.1\r\nX-Slow: ";
            ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
                      ssize_t(partial.size()));
        }
        held.push_back(fd);
    }
    EXPECT_TRUE(rig.answersAFreshRequest());
    EXPECT_TRUE(testkit::waitUntil([&] { return rig.descriptors() <= baseFds + 256; }, in(30)))
        << rig.descriptors();

    // The newest connection, its header begun and never ended, is closed by the deadline.
    const int slow = connectTo(rig.port());
    ASSERT_EQ(::send(slow, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
    pollfd p{slow, POLLIN, 0};
    char c;
    EXPECT_EQ(::poll(&p, 1, 60 * 1000), 1);
    EXPECT_LE(::recv(slow, &c, 1, 0), 0);
    ::close(slow);
    for (int fd : held)
        ::close(fd);
    rig.endsOnSigterm();
}

// Requests sent in one write are all answered, in order.
TEST(WebvaneUnderLoad, PipelinedRequestsAreAnsweredInOrder) {
    Attacked rig;
    for (int count : {2, 2000}) {
        SCOPED_TRACE(count);
        std::string requests;
        std::vector<int> expected;
        for (int i = 0; i < count; ++i) {
            if (i % 2) {
                requests += "PUT /data/nosuch HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
                expected.push_back(400);
            } else {
                requests += "GET /data/userrole HTTP/1.1\r\nHost: x\r\n\r\n";
                expected.push_back(200);
            }
        }
        const int fd = connectTo(rig.port());
        ASSERT_GE(fd, 0);
        std::thread writer([&] {
            for (std::size_t done = 0; done < requests.size();) {
                const ssize_t n =
                    ::send(fd, requests.data() + done, requests.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                done += std::size_t(n);
            }
        });
        // Reads replies one after the other by their lengths.
        std::string received;
        std::vector<int> statuses;
        const testkit::Deadline deadline = testkit::in(60);
        char buffer[65536];
        while (statuses.size() < expected.size() && testkit::Clock::now() < deadline) {
            const std::size_t end = received.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::size_t length = received.find("Content-Length: ");
                const std::size_t body =
                    length < end ? std::stoul(received.substr(length + 16)) : std::size_t(0);
                if (received.size() >= end + 4 + body) {
                    statuses.push_back(statusOf(received));
                    received.erase(0, end + 4 + body);
                    continue;
                }
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            received.append(buffer, std::size_t(n));
        }
        ::shutdown(fd, SHUT_RDWR);
        writer.join();
        ::close(fd);
        EXPECT_EQ(statuses, expected);
    }
    EXPECT_TRUE(rig.answersAFreshRequest());
    rig.endsOnSigterm();
}

} // namespace

namespace {

// DELETE echoes each request to standard output; one that nobody reads, or a file on a disk that
// takes nothing (the start script sends webvane's output to a file), holds neither the replies
// nor the shutdown.
TEST(WebvaneUnderLoad, AStandardOutputThatTakesNothingHoldsNoRequest) {
    const std::string why = testkit::FrozenFilesystem::unavailable();
    for (const bool frozen : {false, true}) {
        SCOPED_TRACE(frozen ? "a file on a frozen filesystem" : "a pipe nobody reads");
        if (frozen && !why.empty()) {
            std::cout << "the frozen file is left out: " << why << "\n";
            continue;
        }
        testkit::TempDir work;
        testkit::FrozenFilesystem filesystem;
        testkit::ProcessOptions options;
        if (frozen) {
            const std::string dir = work.file("out");
            ASSERT_EQ(filesystem.mountPrivatelyAt(work.path(), dir), "");
            options.outputFile = dir + "/webvane.out";
        } else {
            options.stdoutUnread = true;
        }
        Attacked rig({}, options);
        testkit::ThawFirst thawFirst{filesystem};
        if (frozen) {
            ASSERT_TRUE(filesystem.freeze());
        }
        const std::string body(64 * 1024, 'd');
        for (int i = 0; i < 24; ++i)
            ASSERT_EQ(http(rig.port(), "DELETE", "/x", body, {}, in(30)).status, 200) << i;
        EXPECT_TRUE(rig.answersAFreshRequest());
        if (!frozen) {
            rig.endsOnSigterm();
            continue;
        }
        // Its main thread ends; the writer still in the kernel on the frozen file keeps the
        // process from being reaped until the filesystem thaws.
        EXPECT_EQ(filesystem.endsOnSigtermWhileFrozen(rig.web->process(), in(10)), "");
    }
}

} // namespace

// Clients that make webvane log texts they choose, as fast as they can, each for a few seconds:
// bad JSON and wrong passwords at the login, missing files and downloads of long names, bodies
// and names of a megabyte, DELETEs of long bodies that it echoes on standard output. Every cause
// writes a few records (or echoes) a second at most, each record is cut, memory stays bounded,
// and an operator is answered meanwhile.
TEST(WebvaneUnderLoad, ClientTextsCannotFloodTheLog) {
    const std::string mega(1024 * 1024, 'n');
    const std::string longPath(60000, 'p');
    struct Case {
        const char* what;
        std::vector<std::string> args; // the verbosity as it was found
        const char* method;
        std::string target, body;
    };
    const Case cases[] = {
        {"bad JSON to the login", {}, "PUT", "/data/login?sid=g", "{" + std::string(1000, 'j')},
        {"a wrong password",
         {},
         "PUT",
         "/data/login?sid=g",
         R"({"role": "admin", "password": "wrong"})"},
        {"a missing static file with a long path", {"-v"}, "GET", "/" + longPath, {}},
        {"a missing download", {"-v"}, "GET", "/download/program/" + longPath, {}},
        {"an upload with a bad name",
         {"-v"},
         "PUT",
         "/data/uploadProgram?sid=o",
         R"({"size": 1, "data": "eA==", "name": "a/)" + mega + "\"}"},
        {"a configuration body", {}, "PUT", "/data/config?sid=a", "[" + mega},
        {"a restart body", {}, "PUT", "/data/restartdaemons?sid=a", "{" + mega},
        {"rename names",
         {},
         "PUT",
         "/data/renameprogram?sid=o",
         R"([{"name": ")" + mega + R"(", "old": "x)" + mega + "\"}]"},
        {"a long path at the highest verbosity",
         {"-vvv"},
         "GET",
         "/data/x" + longPath + "?a=b",
         {}},
        {"echoes of DELETEs with long bodies", {}, "DELETE", "/x", std::string(60000, 'd')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Attacked rig({{"Login/operator", "op"}, {"Login/administrator", "ad"}}, {}, c.args);
        ASSERT_TRUE(rig.web->login("o", "operator", "op"));
        ASSERT_TRUE(rig.web->login("a", "admin", "ad"));
        const long basePeak = rig.memoryKb("VmHWM");
        const std::size_t baseLog = rig.log().size();
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 8; ++i) {
            clients.emplace_back([&] {
                while (!stop) {
                    http(rig.port(), c.method, c.target, c.body, {}, in(10));
                    ++sent;
                }
            });
        }
        ASSERT_TRUE(testkit::waitUntil([&] { return sent > 100; }, in(30)));
        const HttpReply fresh = http(rig.port(), "GET", "/data/userrole?sid=o", {}, {}, in(10));
        const auto window = std::chrono::seconds(3);
        std::this_thread::sleep_for(window); // the length of the flood, not a wait for an event
        stop = true;
        for (std::thread& t : clients)
            t.join();
        EXPECT_EQ(fresh.status, 200);
        EXPECT_NE(fresh.body.find("operator"), std::string::npos) << fresh.body;
        // The logger writes in order: once a record asked for now is in the file, so is the
        // flood's.
        EXPECT_TRUE(testkit::waitUntil(
            [&] {
                http(rig.port(), "GET", "/data/end-of-flood", {}, {}, in(10));
                return rig.log().find("invalid -- /data/end-of-flood") != std::string::npos;
            },
            in(60)));
        const std::string log = rig.log();
        const std::size_t written = log.size() - baseLog;
        // A handful of causes, 21 records a second each, of at most a few hundred characters.
        EXPECT_LT(written, 512u * 1024u);
        // Standard output holds the records' messages run together, and the echoes, each line
        // of them cut.
        const std::string out = rig.web->process().stdoutText();
        const bool echoes = std::string(c.method) == "DELETE";
        std::size_t longest = 0;
        for (const std::string& text : {log, echoes ? out : std::string()}) {
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);)
                longest = std::max(longest, line.size());
        }
        EXPECT_LE(longest, 1000u);
        EXPECT_LT(out.size(), 512u * 1024u);
        std::cout << c.what << ": " << sent << " requests, " << written << " log bytes, "
                  << out.size() << " bytes on standard output, longest line " << longest
                  << ", peak " << rig.memoryKb("VmHWM") - basePeak << " kB above the start\n";
        EXPECT_LT(rig.memoryKb("VmHWM"), basePeak + 384 * 1024);
        EXPECT_TRUE(rig.answersAFreshRequest());
        rig.endsOnSigterm();
    }
}

namespace {

// Both passwords set, so that a client without a session is a guest; "op1" and "op9" logged in
// as operator and "ad1" as administrator.
struct Guarded : Attacked {
    Guarded() : Attacked({{"Login/administrator", "adm"}, {"Login/operator", "op"}}) {
        EXPECT_TRUE(web->login("op1", "operator", "op"));
        EXPECT_TRUE(web->login("ad1", "admin", "adm"));
        EXPECT_TRUE(web->login("op9", "operator", "op"));
    }

    // The operator's drive command and a fresh login, each on a new connection, are answered.
    bool servesTheOperator() const {
        const HttpReply drive =
            http(port(), "PUT", "/data/omnidrive?sid=op1", "[0,0,0]", {}, in(10));
        const HttpReply login = http(port(), "PUT", "/data/login?sid=op2",
                                     R"({"role":"operator","password":"op"})", {}, in(10));
        return drive.status == 200 && login.status == 200 &&
               login.body.find("\"success\": true") != std::string::npos;
    }
};

std::string base64(const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            group |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size())
            group |= std::uint8_t(bytes[i + 2]);
        for (std::size_t k = 0; k < 4; ++k)
            out += i + k <= bytes.size() ? digits[(group >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// The number of replies in what came back.
int repliesIn(const std::string& text) {
    int count = 0;
    for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
         at = text.find("HTTP/1.1 ", at + 1))
        ++count;
    return count;
}

// Chunked trailers and chunk lines count against the header bound: 100 MB of trailer lines after
// the last chunk held 1.2 GB resident.
TEST(WebvaneUnderLoad, TrailersAndChunkLinesCountAgainstTheHeaderBound) {
    const std::string head =
        "PUT /data/omnidrive HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* what;
        std::string sent, filler;
    };
    const Case cases[] = {
        {"trailer lines", head + "1\r\nx\r\n0\r\n", "X-T: aaaaaaaaaa\r\n"},
        {"a chunk line that never ends", head + "1", ";aaaaaaaaaa"},
    };
    Guarded rig;
    const long basePeak = rig.memoryKb("VmHWM");
    const int baseFds = rig.descriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttackResult r;
        std::thread attacker([&] { r = attack(rig.port(), c.sent, c.filler, 100 * 1000 * 1000); });
        EXPECT_TRUE(rig.servesTheOperator());
        attacker.join();
        const int status = statusOf(r.reply);
        EXPECT_TRUE(status == 431 || status == 400) << r.reply.substr(0, 200);
        EXPECT_LT(r.sent, 16 * kMiB);
        std::cout << c.what << ": " << r.sent / 1024 << " KiB sent, peak "
                  << (rig.memoryKb("VmHWM") - basePeak) / 1024 << " MiB above the start\n";
    }
    EXPECT_LT(rig.memoryKb("VmHWM"), basePeak + 32 * 1024);
    EXPECT_TRUE(testkit::waitUntil([&] { return rig.descriptors() <= baseFds; }, in(30)));
    rig.endsOnSigterm();
}

// A large body is admitted only where its route takes it and the session may write, before any
// 100 Continue; an admitted body that stalls holds its role's share of the allowance only until
// it falls behind the minimum rate, and neither the operator's small bodies nor another role's
// large ones wait for it. Three such connections locked every drive command and login out with
// 503; three of an operator then kept the administrator's upload out for 13 minutes.
TEST(WebvaneUnderLoad, StalledLargeBodiesDoNotLockTheOperatorOut) {
    Guarded rig;
    const int baseFds = rig.descriptors();
    struct Refused {
        const char* what;
        std::string head;
    };
    const std::string expect = "Expect: 100-continue\r\n";
    const Refused refused[] = {
        {"a guest's upload", bodyHead("PUT", "/data/uploadProgram", 32 * kMiB, expect)},
        {"an unknown route", bodyHead("PUT", "/data/nosuch?sid=ad1", kMiB, expect)},
        {"a drive command of 1 MiB", bodyHead("PUT", "/data/omnidrive?sid=op1", kMiB, expect)},
        {"a GET with a body", bodyHead("GET", "/data/odometry?sid=ad1", kMiB, expect)},
        {"an upload with a guest's session", bodyHead("POST", "/data/uploadProgram?sid=x", kMiB)},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.what);
        const AttackResult r = attack(rig.port(), c.head, {}, c.head.size(), in(30));
        EXPECT_EQ(statusOf(r.reply), 413) << r.reply.substr(0, 100);
        EXPECT_EQ(r.reply.find("100 Continue"), std::string::npos);
    }

    // The operator's upload declares 32 MiB, is admitted (100 Continue), and then sends a byte
    // every 2 s; it holds the operator's share: a second is refused for now.
    const std::vector<int> stalled{connectTo(rig.port())};
    const std::string head = bodyHead("PUT", "/data/uploadProgram?sid=op1", 32 * kMiB, expect);
    ASSERT_EQ(::send(stalled[0], head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    char interim[64] = {};
    ASSERT_GT(::recv(stalled[0], interim, sizeof interim - 1, 0), 0);
    ASSERT_EQ(std::string(interim), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_EQ(::send(stalled[0], "{", 1, MSG_NOSIGNAL), 1);
    const std::string second = bodyHead("PUT", "/data/uploadProgram?sid=op1", 32 * kMiB);
    EXPECT_EQ(statusOf(attack(rig.port(), second, {}, second.size(), in(30)).reply), 503);
    // The administrator's upload has a share of its own.
    const std::string upload =
        R"({"name":"a.bin","size":3,"data":"YWJj"})" + std::string(270 * 1024, ' ');
    const HttpReply admin = http(rig.port(), "PUT", "/data/uploadProgram?sid=ad1", upload);
    EXPECT_EQ(admin.status, 200) << admin.body;
    EXPECT_TRUE(rig.servesTheOperator());
    std::vector<bool> closed(stalled.size(), false);
    const auto start = testkit::Clock::now();
    const testkit::Deadline deadline = in(90);
    while (testkit::Clock::now() < deadline &&
           std::find(closed.begin(), closed.end(), false) != closed.end()) {
        for (std::size_t i = 0; i < stalled.size(); ++i) {
            if (closed[i])
                continue;
            pollfd p{stalled[i], POLLIN, 0};
            char c;
            closed[i] = (::poll(&p, 1, 0) == 1 && ::recv(stalled[i], &c, 1, MSG_DONTWAIT) <= 0) ||
                        ::send(stalled[i], " ", 1, MSG_NOSIGNAL) < 0;
        }
        EXPECT_TRUE(rig.servesTheOperator());
        std::this_thread::sleep_for(std::chrono::seconds(2)); // the client's own pace
    }
    std::cout
        << "stalled bodies closed after "
        << std::chrono::duration_cast<std::chrono::seconds>(testkit::Clock::now() - start).count()
        << " s\n";
    EXPECT_EQ(std::count(closed.begin(), closed.end(), true), 1);
    for (int fd : stalled)
        ::close(fd);
    EXPECT_TRUE(testkit::waitUntil([&] { return rig.descriptors() <= baseFds; }, in(30)));
    rig.endsOnSigterm();
}

// A Transfer-Encoding that does not end in chunked, or a folded header, is refused with 400 and
// the connection closed: its body was read as a second, smuggled request. A coding besides
// chunked that this server does not decode is refused with 501: its body would reach the
// handler still coded.
TEST(WebvaneUnderLoad, TransferEncodingsThatDoNotEndInChunkedAreRefused) {
    const std::string smuggled = "DELETE /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const struct {
        const char* line;
        int status;
    } cases[] = {
        {"Transfer-Encoding: chunked, identity", 400},
        {"Transfer-Encoding: gzip", 400},
        {"Transfer-Encoding: xchunked", 400},
        {"Transfer-Encoding: identity\r\n chunked", 400},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity", 400},
        {"X-Folded: a\r\n\tb", 400},
        {"Transfer-Encoding: gzip, chunked", 501},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", 501},
    };
    Guarded rig;
    const int baseFds = rig.descriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string request = "POST /data/userrole HTTP/1.1\r\nHost: x\r\n" +
                                    std::string(c.line) + "\r\n\r\n" + smuggled;
        AttackResult r;
        std::thread attacker([&] { r = attack(rig.port(), request, {}, request.size(), in(30)); });
        EXPECT_TRUE(rig.servesTheOperator());
        attacker.join();
        EXPECT_EQ(statusOf(r.reply), c.status) << r.reply;
        EXPECT_EQ(repliesIn(r.reply), 1) << r.reply;
        EXPECT_EQ(r.reply.find("smuggled"), std::string::npos) << r.reply;
    }
    EXPECT_TRUE(testkit::waitUntil([&] { return rig.descriptors() <= baseFds; }, in(30)));
    rig.endsOnSigterm();
}

// An upload in progress is not the longest silent connection at the cap: a 10 MB upload at about
// 2.5 MB/s was cut off while hundreds of other clients came and went.
TEST(WebvaneUnderLoad, UploadsAreNotEvictedAtTheConnectionCap) {
    Attacked rig;
    const long basePeak = rig.memoryKb("VmHWM");
    std::string data(7 * kMiB, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7919 % 251);
    const std::string body = R"({"name":"big.bin","size":)" + std::to_string(data.size()) +
                             R"(,"data":")" + base64(data) + R"("})";

    // The upload is under way (its header admitted, its body awaited) before the crowd comes:
    // a connection whose first bytes the server has not read yet is as silent as any.
    const int fd = connectTo(rig.port());
    const std::string head =
        bodyHead("PUT", "/data/uploadProgram", body.size(), "Expect: 100-continue\r\n");
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    std::string interim;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (interim.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 30000) == 1) {
        const ssize_t n = ::recv(fd, buffer, 1, 0); // no byte of the final reply is taken
        if (n <= 0)
            break;
        interim.append(buffer, std::size_t(n));
    }
    ASSERT_EQ(statusOf(interim), 100) << interim;

    std::atomic<bool> uploading{true};
    std::atomic<int> opened{0};
    std::thread crowd([&] {
        std::vector<int> held;
        while (uploading) {
            const int other = connectTo(rig.port());
            if (other < 0)
                continue;
            ::send(other, "GET /data/odometry HTTP/1.1\r\nHost: x\r\n\r\n", 40, MSG_NOSIGNAL);
            held.push_back(other);
            ++opened;
            if (held.size() > 400) {
                ::close(held.front());
                held.erase(held.begin());
            }
        }
        for (int other : held)
            ::close(other);
    });
    const std::string& request = body;
    std::size_t done = 0;
    while (done < request.size()) {
        const ssize_t n =
            ::send(fd, request.data() + done,
                   std::min<std::size_t>(64 * 1024, request.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += std::size_t(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(25)); // the client's own pace
    }
    EXPECT_EQ(done, request.size());
    std::string reply;
    while (reply.find("}") == std::string::npos && ::poll(&p, 1, 30000) == 1) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        reply.append(buffer, std::size_t(n));
    }
    ::close(fd);
    uploading = false;
    crowd.join();
    // Once the crowd is gone (a guest's fresh request among a crowd of guests at the cap is one
    // more guest: the newest header on its way goes first).
    EXPECT_TRUE(rig.answersAFreshRequest());
    std::cout << opened << " other connections during the upload\n";
    EXPECT_EQ(statusOf(reply), 200) << reply;
    EXPECT_NE(reply.find("\"success\": true"), std::string::npos) << reply;
    EXPECT_TRUE(testkit::readFile(rig.web->programs() + "/big.bin") == data);
    EXPECT_LT(rig.memoryKb("VmHWM"), basePeak + 128 * 1024);
    rig.endsOnSigterm();
}

// Replies the previous layer gave and this one must too: a malformed chunk gets 400, a 405 says
// which methods there are, a target is a path (never a host part), and the echo of a DELETE on
// standard output shows control characters as escapes.
TEST(WebvaneUnderLoad, OddRequestsGetTheirReplies) {
    struct Case {
        const char* what;
        std::string request;
        int status;
        const char* shown; // in the reply
        const char* absent;
    };
    const Case cases[] = {
        {"a malformed chunk",
         "PUT /data/omnidrive HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
         "", ""},
        {"an unknown method",
         "PATCH /data/odometry HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405,
         "\r\nAllow: GET, PUT, POST, DELETE\r\n", ""},
        {"a target with two slashes", "GET //x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         200, "\r\n\r\nthe file x", "index"},
        {"an echo with controls",
         "DELETE /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 23\r\n\r\n"
         "a\x1b[2J\nERROR: forged\r\n..",
         200, "ERROR: forged", ""},
    };
    Attacked rig;
    testkit::writeFile(rig.web->www() + "/index.html", "index");
    testkit::writeFile(rig.web->www() + "/x", "the file x");
    const int baseFds = rig.descriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AttackResult r = attack(rig.port(), c.request, {}, c.request.size(), in(30));
        EXPECT_EQ(statusOf(r.reply), c.status) << r.reply;
        EXPECT_NE(r.reply.find(c.shown), std::string::npos) << r.reply;
        if (*c.absent) {
            EXPECT_EQ(r.reply.find(c.absent), std::string::npos) << r.reply;
        }
        EXPECT_TRUE(rig.answersAFreshRequest());
    }
    EXPECT_TRUE(rig.web->process().waitForStdout("DELETE /echo", in(30)));
    const std::string out = rig.web->process().stdoutText();
    EXPECT_NE(out.find(R"(a\x1b[2J\nERROR: forged\r\n..)"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find("\nERROR: forged"), std::string::npos);
    EXPECT_TRUE(testkit::waitUntil([&] { return rig.descriptors() <= baseFds; }, in(30)));
    rig.endsOnSigterm();
}

} // namespace

namespace {

using namespace std::chrono_literals;

// One request on a kept-alive connection: the reply's status once it is whole by the deadline,
// or 0 (the connection then carries a reply out of step and must go).
int exchange(int fd, const std::string& request, testkit::Deadline deadline) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return 0;
    std::string in;
    char buffer[4096];
    for (;;) {
        const std::size_t end = in.find("\r\n\r\n");
        const std::size_t length = in.find("Content-Length: ");
        if (end != std::string::npos && length != std::string::npos && length < end &&
            in.size() >= end + 4 + std::stoul(in.substr(length + 16)))
            return statusOf(in);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - testkit::Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            return 0;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return 0;
        in.append(buffer, std::size_t(n));
    }
}

// The sanitizer build's server is several times slower: its attackers come at a third of the
// rate (and "as fast as they can" at 1,000 a second), since the rows test who keeps a place, not
// how many connections a second the server takes.
#ifdef __SANITIZE_ADDRESS__
constexpr int kRateDivisor = 3;
constexpr int kFastestRate = 1000;
#else
constexpr int kRateDivisor = 1;
constexpr int kFastestRate = 0;
#endif
// A drive is answered at all when its place was there: a drive on a fresh connection waits for
// accept() behind the crowd's connections, which beside three CPU hogs a core took 1.6 s (and
// past the 3 s once asked for); how soon is the benchmark's figure, not the test's.
constexpr auto kAnsweredWithin = 30s;

// What the operator's drives got: answered 200 at all (within kAnsweredWithin), answered 200
// within 300 ms, and the slowest answer.
struct Drives {
    int answered = 0;
    int inTime = 0;
    std::chrono::milliseconds slowest{0};
};

// The operator ("op1") sends count drive commands, one every 100 ms, on one kept-alive
// connection or each on a fresh one.
Drives drivesInTime(int port, bool keepAlive, int count) {
    const std::string drive = "[0,0,0]";
    const std::string request = bodyHead("PUT", "/data/omnidrive?sid=op1", drive.size()) + drive;
    int fd = keepAlive ? connectTo(port) : -1;
    Drives drives;
    auto next = testkit::Clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(next); // the operator's own pace
        next = std::max(next + 100ms, testkit::Clock::now());
        const auto start = testkit::Clock::now();
        int status;
        if (keepAlive) {
            status = exchange(fd, request, start + kAnsweredWithin);
            if (status == 0) {
                ::close(fd);
                fd = connectTo(port);
            }
        } else {
            status =
                http(port, "PUT", "/data/omnidrive?sid=op1", drive, {}, start + kAnsweredWithin)
                    .status;
        }
        if (status == 200) {
            const auto took = testkit::Clock::now() - start;
            ++drives.answered;
            if (took <= 300ms)
                ++drives.inTime;
            drives.slowest = std::max(drives.slowest,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(took));
        }
    }
    if (fd >= 0)
        ::close(fd);
    return drives;
}

// How an attacker's connections behave once their head is sent.
enum class Then {
    Nothing, // silent: a body declared and never sent, or no header at all
    Trickle, // a byte of the body every 100 ms
    Many,    // loops on requests whose header holds 16,000 empty fields
};

// A client that opens rate connections a second (0: as fast as it can), each sending head (and
// reading nothing of what comes back), and keeps the last kept (400) open. Its connections come
// from sixteen addresses of their own (127.1.0.1 to 127.1.0.16), or all from from when it is set.
struct Attacker {
    int port;
    int rate;
    std::string head;
    Then then = Then::Nothing;
    std::string from;
    std::size_t kept;
    std::atomic<bool> on{true};
    std::atomic<unsigned> opened{0}; // connections made so far
    std::vector<std::thread> threads;

    Attacker(int p, int r, std::string h, Then t, std::string f, std::size_t k = 400)
        : port(p), rate(r > 0 ? r / kRateDivisor : kFastestRate), head(std::move(h)), then(t),
          from(std::move(f)), kept(k) {}
    void start() {
        if (then == Then::Many) {
            std::string fields = "GET / HTTP/1.1\r\nHost: x\r\n";
            for (int i = 0; i < 16000; ++i)
                fields += "a:\r\n";
            fields += "\r\n";
            for (int i = 0; i < 16; ++i)
                threads.emplace_back([this, fields] {
                    while (on)
                        attack(port, fields, {}, fields.size(), in(10));
                });
            return;
        }
        threads.emplace_back([this] {
            std::vector<int> held;
            auto next = testkit::Clock::now();
            auto trickle = next;
            for (unsigned n = 0; on; ++n) {
                std::this_thread::sleep_until(next); // the attacker's own pace
                next += rate > 0 ? std::chrono::microseconds(1000000 / rate)
                                 : std::chrono::microseconds(0);
                const std::string own = "127.1.0." + std::to_string(n % 16 + 1);
                const int fd = connectTo(port, from.empty() ? own.c_str() : from.c_str());
                if (fd < 0)
                    continue;
                ::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                held.push_back(fd);
                ++opened;
                if (held.size() > kept) {
                    ::close(held.front());
                    held.erase(held.begin());
                }
                if (then == Then::Trickle && testkit::Clock::now() >= trickle) {
                    trickle += 100ms;
                    for (int each : held)
                        ::send(each, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
            for (int fd : held)
                ::close(fd);
        });
    }
    void stop() {
        on = false;
        for (std::thread& t : threads)
            t.join();
        threads.clear();
    }
};

// The administrator's login from its address after failures enough for the throttle to hold
// it (a second): the reply.
HttpReply adminLoginHeld(int port) {
    for (int i = 0; i < 7; ++i)
        http(port, "PUT", "/data/login?sid=held", R"({"role":"admin","password":"guess"})", {},
             in(30));
    return http(port, "PUT", "/data/login?sid=held", R"({"role":"admin","password":"adm"})", {},
                in(30));
}

} // namespace

// Guests attack while the operator drives every 100 ms, on a kept-alive connection and on fresh
// ones, and the administrator uploads a 15 MB program and logs in while the throttle holds its
// address: at least 95% of the drives are answered (on the kept-alive connection every one, and
// 95% within 300 ms), the upload completes and the login gets in. A connection's place follows
// its session's role: a guest, or a connection whose header has not come, never takes the place of
// a signed-in session within its share. Guests that
// pipelined large replies and read none were untouchable as "making progress", so the operator's
// kept-alive connection went and every newcomer after it: 0 of 347 drives, the administrator 0 of
// 6; trickled bodies did the same (0-11%); a held login was closed; the upload was cut after 256
// KiB. Before that, a guest that churned connections declaring a body it never sent had the
// operator's connection closed between two drives (49 of 82 drives failed). Rows with from set
// attack from the operator's own address, where the bound of guests per address keeps them to their
// own places. A second operator session ("op9": a leaking client, a stolen password) that keeps
// 500 idle connections holds its share of the places and no more: its connections were never
// displaced, and the operator drove 0 %, the administrator was closed at once.
TEST(WebvaneUnderAttack, TheOperatorDrivesWhileGuestsChurn) {
    const std::string pending = bodyHead("PUT", "/data/login?sid=g", 65536);
    std::string pipelined, download;
    for (int i = 0; i < 8; ++i)
        pipelined += "GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    download = "GET /download/program/large.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* what;
        int rate;
        std::string head;
        Then then;
        std::string from;
        bool atCap;
        std::size_t kept = 400; // the attacker's connections kept open
    };
    const Case cases[] = {
        {"silent connections, 300/s", 300, "", Then::Nothing, "", true},
        {"silent connections from the operator's address, 300/s", 300, "", Then::Nothing,
         "127.0.0.1", false},
        {"bodies that never come, 100/s", 100, pending, Then::Nothing, "", true},
        {"bodies that never come, 300/s", 300, pending, Then::Nothing, "", true},
        {"bodies trickled a byte every 100 ms, 300/s", 300, pending, Then::Trickle, "", true},
        {"8 pipelined GETs of 1 MiB, nothing read, 300/s", 300, pipelined, Then::Nothing, "", true},
        {"a 4 MiB download, nothing read, 300/s", 300, download, Then::Nothing, "", true},
        {"as fast as they can, with bodies that never come", 0, pending, Then::Nothing, "", true},
        {"headers of 16,000 empty fields", 0, "", Then::Many, "", false},
        {"one operator session keeping 500 idle connections, 300/s", 300,
         "GET /data/odometry?sid=op9 HTTP/1.1\r\nHost: x\r\n\r\n", Then::Nothing, "", true, 500},
    };
    std::string data(11 * kMiB, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7919 % 251);
    const std::string upload = R"({"name":"up.bin","size":)" + std::to_string(data.size()) +
                               R"(,"data":")" + base64(data) + R"("})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Guarded rig;
        testkit::writeFile(rig.web->www() + "/large.bin", std::string(kMiB, 'l'));
        testkit::writeFile(rig.web->programs() + "/large.bin", std::string(4 * kMiB, 'p'));
        const int baseFds = rig.descriptors();
        Attacker attacker{rig.port(), c.rate, c.head, c.then, c.from, c.kept};
        attacker.start();
        if (c.atCap) {
            EXPECT_TRUE(
                testkit::waitUntil([&] { return rig.descriptors() >= baseFds + 256; }, in(30)));
        }
        for (const bool keepAlive : {true, false}) {
            SCOPED_TRACE(keepAlive ? "kept alive" : "fresh connections");
            HttpReply uploaded;
            std::thread admin([&] {
                uploaded =
                    http(rig.port(), "PUT", "/data/uploadProgram?sid=ad1", upload, {}, in(60));
            });
            const Drives drives = drivesInTime(rig.port(), keepAlive, 40);
            admin.join();
            std::cout << c.what << (keepAlive ? ", kept alive: " : ", fresh: ") << drives.inTime
                      << " of 40 drives within 300 ms, " << drives.answered << " answered, the "
                      << "slowest after " << drives.slowest.count() << " ms\n";
            // A kept-alive connection holds its place: every drive is answered, and promptly. A
            // fresh one queues for accept() behind the crowd's connections, which on a starved
            // CPU takes longer than 300 ms (that figure is the benchmark's), and until its header
            // is read it may be anyone's: under unread 4 MiB downloads beside three CPU hogs a
            // core, one of 440 was closed before its header was read. At least 95% of them are
            // answered.
            if (keepAlive) {
                EXPECT_EQ(drives.answered, 40);
                EXPECT_GE(drives.inTime, 38);
            } else {
                EXPECT_GE(drives.answered, 38);
            }
            EXPECT_EQ(uploaded.status, 200) << uploaded.body;
            EXPECT_NE(uploaded.body.find("\"success\": true"), std::string::npos) << uploaded.body;
        }
        const HttpReply held = adminLoginHeld(rig.port());
        EXPECT_NE(held.body.find("\"success\": true"), std::string::npos)
            << held.status << " " << held.body;
        attacker.stop();
        rig.endsOnSigterm();
    }
}

// Guests from sixteen addresses open 300 connections a second, each asking for a 256 KiB file
// and reading none of it, and keep the last 400 open: the connections webvane closes to make
// room are reset, so that nothing of their replies stays in the kernel. They stayed as orphans
// holding what they had not sent: 1,141 sockets and 486 MiB of the kernel's TCP memory in 5 s
// (its limit in about 25 s, and then every TCP connection of the robot suffers). webvane itself
// stays at its cap, and gives back every descriptor once the guests are gone.
TEST(WebvaneUnderAttack, ConnectionsClosedUnreadLeaveNothingBehind) {
    Guarded rig;
    testkit::writeFile(rig.web->www() + "/quarter.bin", std::string(256 * 1024, 'q'));
    const int baseFds = rig.descriptors();
    const int baseSockets = rig.descriptors("socket:");
    const long baseRss = rig.memoryKb("VmRSS");
    Attacker attacker{rig.port(), 300, "GET /quarter.bin HTTP/1.1\r\nHost: x\r\n\r\n",
                      Then::Nothing, ""};
    attacker.start();
    // Three seconds' worth of guests (ten in the sanitizer build), most of them past the cap.
    int fds = 0, sockets = 0; // the most held at any look
    const auto look = [&] {
        fds = std::max(fds, rig.descriptors());
        sockets = std::max(sockets, rig.descriptors("socket:"));
    };
    EXPECT_TRUE(testkit::waitUntil(
        [&] {
            look();
            return attacker.opened >= 1000;
        },
        in(60)));
    const webtest::LeftBehind left = webtest::leftBehind(rig.port());
    look();
    const long rss = rig.memoryKb("VmRSS");
    std::cout << left.sockets << " sockets left behind holding " << left.bytes << " bytes; at most "
              << sockets - baseSockets << " connections and " << fds - baseFds
              << " descriptors, and " << rss - baseRss << " kB resident above the start\n";
    EXPECT_EQ(left.sockets, 0);
    EXPECT_EQ(left.bytes, 0u);
    // The cap, the spare places, and a few accepted or being closed.
    EXPECT_LE(sockets, baseSockets + 256 + 16 + 8);
    // Each of them with the file whose reply it sends.
    EXPECT_LE(fds, baseFds + 2 * (256 + 16 + 8));
    EXPECT_LT(rss, baseRss + 64 * 1024);
    EXPECT_TRUE(rig.answersAFreshRequest());
    attacker.stop();
    EXPECT_TRUE(testkit::waitUntil([&] { return rig.descriptors() <= baseFds; }, in(30)))
        << rig.descriptors() << " descriptors, " << baseFds << " before";
    rig.endsOnSigterm();
}

// A reader is judged by what it takes over the time measured (16 KiB/s at least), not by how long
// one write waits: readers of a 16 MiB download at 20 and 64 KiB/s were closed after about 10 s
// (the send time-out), and one at 64 KiB/s for 14 s, then as fast as it could, got 3 MiB after
// "200 OK" and the file's whole length. Each row reads past the send time-out and the grace
// before the rate counts; the larger file is more than the kernel holds for a connection. The
// readers read at once, each on its own connection.
TEST(WebvaneUnderLoad, ReadersAboveTheMinimumRateGetALargeFileWhole) {
    constexpr std::size_t kKiB = 1024;
    struct Case {
        const char* what;
        std::size_t size;
        std::vector<webtest::Pace> paces;
    };
    const Case cases[] = {
        {"8 MiB at 20 KiB/s for 12 s, then as fast as it can",
         8 * kMiB,
         {{20 * kKiB, 12s}, {webtest::kFast, 0ms}}},
        {"8 MiB at 64 KiB/s for 12 s, then as fast as it can",
         8 * kMiB,
         {{64 * kKiB, 12s}, {webtest::kFast, 0ms}}},
        // Its whole reply is in the kernel at once; the connection closes once it is taken.
        {"1 MiB at 64 KiB/s", kMiB, {{64 * kKiB, 0ms}}},
    };
    Attacked rig;
    std::vector<webtest::Read> reads(std::size(cases));
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string content(cases[i].size, '\0');
        for (std::size_t k = 0; k < content.size(); ++k)
            content[k] = webtest::fileByte(k);
        const std::string name = "/file" + std::to_string(i) + ".bin";
        testkit::writeFile(rig.web->www() + name, content);
        readers.emplace_back([&, i, name] {
            const int fd = webtest::smallReader(rig.port());
            if (fd < 0 || !webtest::sendAll(fd, "GET " + name +
                                                    " HTTP/1.1\r\nHost: x\r\n"
                                                    "Connection: close\r\n\r\n"))
                return;
            reads[i] = webtest::readPaced(fd, cases[i].paces, in(120));
            ::close(fd);
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(webtest::wholeFile(reads[i].text, cases[i].size))
            << reads[i].text.size() << " bytes";
        EXPECT_TRUE(reads[i].ended);
        EXPECT_FALSE(reads[i].reset);
    }
    rig.endsOnSigterm();
}

// The header bound counts bytes whatever the shape of the fields, and at most 100 fields are
// taken: 17,000 empty fields (66 KiB) were answered 200, and 250 connections of 32,000 empty
// fields held 673 MB, kept after they closed. An HTTP/1.1 request names its host once; a
// session id is bounded. Memory at the connection cap stays within what the headers' bytes
// justify.
TEST(WebvaneUnderLoad, HeaderBoundsCountBytesAndFields) {
    const auto fields = [](int count, const std::string& field) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += field;
        return text;
    };
    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"17,000 empty fields", "GET / HTTP/1.1\r\nHost: x\r\n" + fields(17000, "a:\r\n") + "\r\n",
         431},
        {"101 fields",
         "GET /data/odometry HTTP/1.1\r\nHost: x\r\n" + fields(100, "a: b\r\n") + "\r\n", 431},
        {"100 fields",
         "GET /data/odometry HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
             fields(98, "a: b\r\n") + "\r\n",
         200},
        {"HTTP/1.1 without Host", "GET /data/odometry HTTP/1.1\r\n\r\n", 400},
        {"two Host fields", "GET /data/odometry HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
        {"HTTP/1.0 without Host", "GET /data/odometry HTTP/1.0\r\n\r\n", 200},
        {"a session id of 128 characters",
         "GET /data/userrole?sid=" + std::string(128, 's') +
             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         200},
        {"a session id of 129 characters",
         "GET /data/userrole?sid=" + std::string(129, 's') +
             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         400},
    };
    Attacked rig;
    const int baseFds = rig.descriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const AttackResult r = attack(rig.port(), c.request, {}, c.request.size(), in(30));
        const std::string version = c.request.find("HTTP/1.0") != std::string::npos ? "1.0" : "1.1";
        EXPECT_EQ(r.reply.rfind("HTTP/" + version + " " + std::to_string(c.status) + " ", 0), 0u)
            << r.reply.substr(0, 200);
    }

    // 250 clients send 32,000 empty fields each; then 256 connections each hold a header just
    // under the bound, in 100 fields, that never ends.
    const long baseRss = rig.memoryKb("VmRSS");
    const std::string empty = "GET / HTTP/1.1\r\nHost: x\r\n" + fields(32000, "a:\r\n") + "\r\n";
    std::vector<std::thread> many;
    for (int t = 0; t < 50; ++t)
        many.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                EXPECT_EQ(statusOf(attack(rig.port(), empty, {}, empty.size(), in(30)).reply), 431);
            }
        });
    for (std::thread& t : many)
        t.join();
    EXPECT_LT(rig.memoryKb("VmHWM"), baseRss + 48 * 1024);
    const std::string almost =
        "GET / HTTP/1.1\r\nHost: x\r\n" + fields(99, "a: " + std::string(640, 'v') + "\r\n");
    // The refused connections linger a while; the held ones fill the cap only once they are gone.
    ASSERT_TRUE(testkit::waitUntil([&] { return rig.descriptors() <= baseFds; }, in(30)))
        << rig.descriptors() << " descriptors, " << baseFds << " before";
    std::vector<int> held;
    for (int i = 0; i < 256; ++i) {
        // From sixteen addresses: one address holds at most 32 guest connections.
        const std::string from = "127.2.0." + std::to_string(i % 16 + 1);
        held.push_back(connectTo(rig.port(), from.c_str()));
        ASSERT_EQ(::send(held.back(), almost.data(), almost.size(), MSG_NOSIGNAL),
                  ssize_t(almost.size()));
    }
    EXPECT_TRUE(testkit::waitUntil([&] { return rig.descriptors() >= baseFds + 256; }, in(30)));
    const long heldRss = rig.memoryKb("VmRSS");
    std::cout << "256 headers of 64 KiB held: " << (heldRss - baseRss) / 1024 << " MB more\n";
    EXPECT_LT(heldRss, baseRss + 48 * 1024);
    for (int fd : held)
        ::close(fd);
    EXPECT_TRUE(
        testkit::waitUntil([&] { return rig.memoryKb("VmRSS") < baseRss + 8 * 1024; }, in(30)))
        << rig.memoryKb("VmRSS") << " kB resident, " << baseRss << " kB before";
    EXPECT_TRUE(rig.answersAFreshRequest());
    rig.endsOnSigterm();
}

// Wrong passwords are answered more slowly the more there are from an address (from 20 ms,
// doubling, up to a second each; 14,000 a second were answered), while the real administrator
// still gets in after at most that wait; the successful login is on record with its address
// whatever the flood around it, and the line that says records were suppressed says how many.
TEST(WebvaneUnderLoad, LoginsAreThrottledAndRecorded) {
    Attacked rig({{"Login/administrator", "adm"}, {"Login/operator", "op"}});
    // Logins with bad JSON (not throttled) pass the log's bound for the login records; the
    // administrator's login among them is on record all the same, and the next record after
    // that second brings the count of those suppressed.
    const auto badJson = [&](int count) {
        for (int i = 0; i < count; ++i)
            http(rig.port(), "PUT", "/data/login?sid=j", "{");
    };
    badJson(100);
    const HttpReply admin =
        http(rig.port(), "PUT", "/data/login?sid=real", R"({"role":"admin","password":"adm"})");
    EXPECT_NE(admin.body.find("\"success\": true"), std::string::npos) << admin.body;
    EXPECT_TRUE(testkit::waitForFile(rig.sandbox.log() + "/webvane",
                                     "Logged in as admin \\(from 127\\.0\\.0\\.1\\)", in(10)));
    EXPECT_TRUE(webtest::pollUntil(
        [&] {
            badJson(1);
            return rig.log().find("login ... suppressed (") != std::string::npos;
        },
        in(30)));
    const std::string log = rig.log();
    const std::size_t at = log.find("login ... suppressed (");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(std::stoi(log.substr(at + 22)), 0) << log.substr(at, 60);

    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 8; ++i) {
        const auto start = testkit::Clock::now();
        const HttpReply r = http(rig.port(), "PUT", "/data/login?sid=g" + std::to_string(i),
                                 R"({"role":"admin","password":"guess"})");
        waits.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(testkit::Clock::now() - start));
        EXPECT_NE(r.body.find("\"success\": false"), std::string::npos) << r.body;
    }
    std::cout << "wrong passwords answered after";
    for (const auto wait : waits)
        std::cout << " " << wait.count();
    std::cout << " ms\n";
    // The seventh waits 640 ms, the eighth a second.
    EXPECT_GE(waits[6], 600ms);
    EXPECT_GE(waits[7], 950ms);
    // The administrator still gets in, after a second's wait at most.
    const auto start = testkit::Clock::now();
    const HttpReply again =
        http(rig.port(), "PUT", "/data/login?sid=real", R"({"role":"admin","password":"adm"})");
    EXPECT_NE(again.body.find("\"success\": true"), std::string::npos) << again.body;
    EXPECT_LT(testkit::Clock::now() - start, 5s);
    rig.endsOnSigterm();
}

namespace {

// A login from the address from on a connection of its own: the reply's body, empty when none.
std::string loginFrom(int port, const std::string& from, const std::string& sid,
                      const std::string& password) {
    const std::string body = R"({"role":"admin","password":")" + password + R"("})";
    const std::string request =
        bodyHead("PUT", "/data/login?sid=" + sid, body.size(), "Connection: close\r\n") + body;
    const int fd = connectTo(port, from.c_str());
    if (fd < 0)
        return {};
    std::string reply;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buffer[4096];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 30000) == 1) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            reply.append(buffer, std::size_t(n));
        }
    }
    ::close(fd);
    return reply;
}

} // namespace

// Wrong passwords from 249 addresses at once are answered at most 200 a second all together (498
// a second were), the rest refused unread; the administrator's right password from a fresh
// address gets in meanwhile.
TEST(WebvaneUnderLoad, FailedLoginsFromManyAddressesStayWithinABudget) {
    Attacked rig({{"Login/administrator", "adm"}, {"Login/operator", "op"}});
    std::atomic<bool> on{true};
    std::atomic<int> guessed{0}, refused{0};
    std::vector<std::thread> flood;
    const auto start = testkit::Clock::now();
    for (int t = 0; t < 16; ++t) {
        flood.emplace_back([&, t] {
            for (int i = t; on; i += 16) {
                const std::string from = "127.3.0." + std::to_string(i % 249 + 1);
                const std::string reply = loginFrom(rig.port(), from, "g", "guess");
                if (reply.find("Logged in as guest") != std::string::npos)
                    ++guessed;
                else if (reply.find("too many logins") != std::string::npos)
                    ++refused;
            }
        });
    }
    // The administrator logs in from fresh addresses, three times in the flood.
    EXPECT_TRUE(testkit::waitUntil([&] { return guessed >= 200; }, in(30)));
    std::vector<std::string> admin;
    std::vector<long> waits;
    for (int i = 1; i <= 3; ++i) {
        const auto asked = testkit::Clock::now();
        admin.push_back(loginFrom(rig.port(), "127.4.0." + std::to_string(i), "real", "adm"));
        waits.push_back(long(
            std::chrono::duration_cast<std::chrono::milliseconds>(testkit::Clock::now() - asked)
                .count()));
        std::this_thread::sleep_for(300ms); // the administrator's own pace
    }
    on = false;
    for (std::thread& t : flood)
        t.join();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(testkit::Clock::now() - start)
            .count() /
        1000.0;
    std::cout << guessed << " wrong passwords answered and " << refused
              << " logins refused unread in " << seconds
              << " s; the administrator's logins answered after " << waits[0] << ", " << waits[1]
              << " and " << waits[2] << " ms\n";
    for (const std::string& reply : admin) {
        EXPECT_NE(reply.find("\"success\": true"), std::string::npos) << reply;
    }
    // The budget counts whole seconds from the first failure: at most one more second's worth.
    EXPECT_LE(guessed.load(), int(200 * (seconds + 1)));
    rig.endsOnSigterm();
}
