// webvane's HTTP connection layer and the readers of its replies: a reader is judged by what it
// takes, however long the kernel keeps a write waiting, and a connection closed for a time-out,
// for making no progress or to make room leaves nothing of its reply behind in the kernel.
// Readers read real sockets with a small receive buffer, so that what they take is what they
// read, at rates well above the defaults so that a table row lasts seconds.

#include "HttpServer.h"

#include "WebRig.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <netinet/tcp.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testkit::in;
using webtest::fileByte;
using webtest::kFast;
using webtest::leftBehind;
using webtest::LeftBehind;
using webtest::Pace;
using webtest::Read;
using webtest::readPaced;
using webtest::sendAll;
using webtest::smallReader;
using webtest::stateOf;
using webtest::wholeFile;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// A server whose "/file" is a file of fileSize bytes, streamed, "/quarter" 256 KiB from memory,
// "/first/<n>" the file's first n bytes from memory and "/small" a few bytes.
struct ReplyRig {
    testkit::TempDir dir;
    std::string path = dir.file("file.bin");
    std::unique_ptr<HttpServer> server;

    ReplyRig(HttpLimits limits, std::size_t fileSize) {
        std::string content(fileSize, '\0');
        for (std::size_t i = 0; i < fileSize; ++i)
            content[i] = fileByte(i);
        testkit::writeFile(path, content);
        server = std::make_unique<HttpServer>(
            [this](const HttpRequest& head) {
                HttpRoute route;
                route.lane = HttpLane::Io;
                const std::string target = head.target;
                route.answer = [this, target](HttpRequest&) {
                    if (target == "/quarter")
                        return HttpReply{200, "text/plain", std::string(256 * kKiB, 'q'), {}};
                    if (target == "/small")
                        return HttpReply{200, "text/plain", "ok", {}};
                    if (target.rfind("/first/", 0) == 0) {
                        std::string first(std::stoul(target.substr(7)), '\0');
                        for (std::size_t i = 0; i < first.size(); ++i)
                            first[i] = fileByte(i);
                        return HttpReply{200, "application/octet-stream", first, {}};
                    }
                    HttpReply reply{200, "application/octet-stream", {}, {}};
                    boost::beast::error_code ec;
                    reply.file.open(path.c_str(), boost::beast::file_mode::scan, ec);
                    return reply;
                };
                return route;
            },
            limits);
        server->listen("127.0.0.1", 0);
    }
    int port() const { return server->port(); }
    HttpServer::Counts counts() const { return server->counts(); }
};

// The bounds on readers at rates well above the defaults, so that a row lasts seconds, and a
// file more than the kernel holds for a connection.
constexpr std::uint64_t kMinRate = 800 * kKiB;
constexpr std::size_t kLargeFile = 6 * kMiB;
HttpLimits pacedLimits() {
    HttpLimits limits;
    limits.minReplyRate = kMinRate;
    limits.replyGrace = 1s;
    limits.replyWindow = 4s; // a reader at 1.25 times the rate may stall 0.8 s in it
    limits.sendTimeout = 500ms;
    return limits;
}

// A reader is slow when it takes less than the minimum rate from take to take over a window
// after the grace, or nothing for the send time-out: not when one write waits long. The kernel
// holds megabytes of a reply, and a write waits until a large part of them drain, longer than the
// send time-out for readers well above the minimum rate: readers of a 16 MiB download at 20 and 64
// KiB/s (16 KiB/s the minimum) were closed after 10 s, and one that read fast after 14 s at 64
// KiB/s got 3 MiB after "200 OK" and the file's length. What a reader took during the grace is no
// credit: judged by its average since the start, one at 15 KiB/s was closed only after about 160 s.
// Rows: readers at once, each on its own connection.
TEST(HttpReplies, AReaderIsJudgedByWhatItTakes) {
    const std::size_t size = kLargeFile;
    ReplyRig rig(pacedLimits(), size);
    struct Case {
        const char* what;
        std::vector<Pace> paces;
        bool whole; // else closed by a reset, short of the end
    };
    const Case cases[] = {
        {"at 1.25 times the minimum rate", {{kMinRate * 5 / 4, 0ms}}, true},
        {"at 4 times the minimum rate", {{kMinRate * 4, 0ms}}, true},
        {"at 1.25 times the minimum rate for 2 s, then as fast as it can",
         {{kMinRate * 5 / 4, 2s}, {kFast, 0ms}},
         true},
        {"at half the minimum rate", {{kMinRate / 2, 0ms}}, false},
        // Above the rate on average until after the whole file would have been read.
        {"at 4 times the minimum rate through the grace, then at half of it",
         {{kMinRate * 4, 1s}, {kMinRate / 2, 0ms}},
         false},
        // Above the rate on average for long after, but it stopped.
        {"at 4 times the minimum rate for 0.5 s, then nothing",
         {{kMinRate * 4, 500ms}, {0, 0ms}},
         false},
    };
    std::vector<Read> reads(std::size(cases));
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        readers.emplace_back([&, i] {
            const int fd = smallReader(rig.port());
            if (fd < 0 ||
                !sendAll(fd, "GET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
                return;
            reads[i] = readPaced(fd, cases[i].paces, in(60));
            ::close(fd);
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    std::uint64_t slow = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Read& r = reads[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(wholeFile(r.text, size), c.whole) << r.text.size() << " bytes";
        // A whole reply's connection ends gracefully; a cut one is reset, never ended as if its
        // reply were whole.
        EXPECT_EQ(r.ended, c.whole);
        EXPECT_EQ(r.reset, !c.whole);
        slow += c.whole ? 0 : 1;
    }
    EXPECT_EQ(rig.counts().slowReaders, slow);
}

// Readers above the minimum rate with the kernel's default receive buffer get their replies
// whole, kept alive or not, under the server's own bounds (16 KiB/s, judged after 10 s on spans of
// 10 s at least): their kernel acknowledges 60-126 KiB at a time every 3-6 s, and readers at 17
// to 24 KiB/s were reset after 22-46 s, judged on a fixed window of 10 s. Each reply lasts its
// reader about 45 s; a reader below the minimum is still cut. Rows: readers at once.
TEST(HttpReplies, ReadersAboveTheMinimumWithDefaultBuffersGetTheirRepliesWhole) {
    ReplyRig rig(HttpLimits{}, 0);
    struct Case {
        std::size_t rate; // bytes a second
        bool keepAlive;
        bool whole; // else reset, short of the end
    };
    std::vector<Case> cases;
    for (const std::size_t rate : {17 * kKiB, 18 * kKiB, 20 * kKiB, 24 * kKiB}) {
        for (const bool keepAlive : {true, false})
            cases.push_back({rate, keepAlive, true});
    }
    cases.push_back({12 * kKiB, true, false});
    std::vector<Read> reads(cases.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        readers.emplace_back([&, i] {
            const Case& c = cases[i];
            const int fd = webtest::connectTo(rig.port()); // the kernel's own buffers
            const std::size_t size = c.rate * 45;
            if (fd < 0 ||
                !sendAll(fd, "GET /first/" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n" +
                                 (c.keepAlive ? "" : "Connection: close\r\n") + "\r\n"))
                return;
            reads[i] =
                readPaced(fd, {{c.rate, 0ms}}, in(120), c.keepAlive ? size : ~std::size_t(0));
            ::close(fd);
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Read& r = reads[i];
        SCOPED_TRACE(std::to_string(c.rate / kKiB) + " KiB/s" +
                     (c.keepAlive ? ", kept alive" : ", closing"));
        EXPECT_EQ(wholeFile(r.text, c.rate * 45), c.whole) << r.text.size() << " bytes";
        EXPECT_EQ(r.reset, !c.whole);
        if (c.whole && !c.keepAlive) {
            EXPECT_TRUE(r.ended);
        }
    }
    EXPECT_EQ(rig.counts().slowReaders, 1u);
}

// A connection the server closes for a time-out, for making no progress or to give a newcomer
// its place is reset, so that nothing it had not sent stays behind: guests from 100 addresses
// asking for 256 KiB on 300 connections a second and reading none left 1,141 orphaned sockets
// and 486 MiB of the kernel's TCP memory in 5 s. Each row asks for 256 KiB (which the kernel
// takes whole), reads none of it, and then does what gets its connection closed.
TEST(HttpReplies, AConnectionClosedUnreadLeavesNothingBehind) {
    const std::string quarter = "GET /quarter HTTP/1.1\r\nHost: x\r\n\r\n";
    using Count = std::uint64_t HttpServer::Counts::*;
    struct Case {
        const char* what;
        std::string sent;
        bool atCap;    // a newcomer comes once the connection is idle
        Count counted; // the count that goes up for its close; none for a time-out
    };
    const Case cases[] = {
        // Its reply is in progress, not idle, while the kernel holds it: the reader is judged.
        {"silent after its reply", quarter, false, &HttpServer::Counts::slowReaders},
        {"a header begun after it, not whole in time", quarter + "GET / HTTP/1.1\r\n", false,
         nullptr},
        {"a body after it that stops",
         quarter + "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", false, nullptr},
        {"a reply after it larger than the kernel holds",
         quarter + "GET /file HTTP/1.1\r\nHost: x\r\n\r\n", false,
         &HttpServer::Counts::slowReaders},
        {"its reply closes the connection",
         "GET /quarter HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false,
         &HttpServer::Counts::slowReaders},
        {"silent after its reply, when a newcomer needs its place", quarter, true,
         &HttpServer::Counts::evicted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpLimits limits;
        if (c.atCap) {
            limits.maxConnections = 1;
        } else {
            limits.headerTimeout = limits.idleTimeout = 300ms;
            limits.bodyGrace = limits.sendTimeout = limits.replyGrace = 300ms;
        }
        ReplyRig rig(limits, 8 * kMiB);
        const int fd = smallReader(rig.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.sent));
        int newcomer = -1;
        if (c.atCap) {
            ASSERT_TRUE(testkit::waitUntil([&] { return rig.counts().idle == 1; }, in(30)));
            newcomer = smallReader(rig.port());
        }
        // Reset: the client's side is closed at once, its unread reply with it.
        EXPECT_TRUE(testkit::waitUntil([&] { return stateOf(fd) == TCP_CLOSE; }, in(30)));
        const LeftBehind left = leftBehind(rig.port());
        EXPECT_EQ(left.sockets, 0);
        EXPECT_EQ(left.bytes, 0u);
        if (c.counted) {
            EXPECT_EQ(rig.counts().*c.counted, 1u);
        }
        ::close(fd);
        if (newcomer >= 0)
            ::close(newcomer);
    }
}

// A keep-alive reply is in progress until its reader has taken it all, not once its last byte is
// handed to the kernel (which holds megabytes of it): the idle time-out counts from then, and a
// refusal pipelined after it closes the connection in order once both are taken. Readers above
// the minimum rate lost the last 134 KB to 1.7 MB of such a reply, and the refusal, to a reset.
// The idle time-out here is a small part of the time the kernel's part takes to read. The reader
// reads at 1 MB/s under the default bounds on readers, far below its pace: the rows are about
// where the reply stands, and under the test bounds (its pace 1.25 times the minimum, 500 ms of
// send time-out) a reader starved of the CPU beside stress-ng was cut, as it should be.
TEST(HttpReplies, AKeepAliveReplyIsInProgressUntilItsReaderHasTakenIt) {
    HttpLimits limits;
    limits.idleTimeout = limits.headerTimeout = 300ms;
    const std::size_t size = kLargeFile;
    ReplyRig rig(limits, size);
    struct Case {
        const char* what;
        std::string pipelined; // sent with the request for the file
        std::string then;      // the server's whole reply to it, after the file's
        bool orderly;          // the connection ends in order, else by the idle time-out's reset
    };
    const Case cases[] = {
        {"then silent until the idle time-out", "", "", false},
        {"then a request without Host", "GET / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\nContent-Length: 11\r\n\r\nBAD REQUEST",
         true},
    };
    std::vector<Read> reads(std::size(cases));
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        readers.emplace_back([&, i] {
            const int fd = webtest::connectTo(rig.port()); // the kernel's own buffers
            if (fd < 0 ||
                !sendAll(fd, "GET /file HTTP/1.1\r\nHost: x\r\n\r\n" + cases[i].pipelined))
                return;
            reads[i] = readPaced(fd, {{kMinRate * 5 / 4, 0ms}}, in(60));
            ::close(fd);
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Read& r = reads[i];
        SCOPED_TRACE(c.what);
        const std::size_t fileEnd = std::min(r.text.find("\r\n\r\n") + 4 + size, r.text.size());
        EXPECT_TRUE(wholeFile(r.text.substr(0, fileEnd), size)) << r.text.size() << " bytes";
        EXPECT_EQ(r.text.substr(fileEnd), c.then);
        if (c.orderly) {
            EXPECT_TRUE(r.ended);
            EXPECT_FALSE(r.reset);
        } else {
            EXPECT_TRUE(r.ended || r.reset);
        }
    }
    EXPECT_EQ(rig.counts().slowReaders, 0u);
}

// At the connection cap a reply whose last byte is in the kernel is being answered while its
// reader takes it: a newcomer takes an idle connection's place, not the reader's. A guest reading
// 4 MiB at 200 KiB/s was reset after 0.9 s, counted idle and silent since its last write. The
// bounds on readers are the defaults, far below the reader's pace, as the row is about its place.
TEST(HttpReplies, AReplyInTheKernelIsNotIdleAtTheCap) {
    HttpLimits limits;
    limits.maxConnections = 2;
    limits.stallTime = 5s; // the reader's progress is seen, however late a look comes
    ReplyRig rig(limits, kLargeFile);
    const int reader = webtest::connectTo(rig.port());
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(sendAll(reader, "GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));
    Read read;
    std::thread reading([&] {
        read = readPaced(reader, {{kMinRate * 5 / 4, 0ms}}, in(60), kLargeFile);
    });
    // Its reply handed to the kernel whole; then one more connection answered since, and idle.
    ASSERT_TRUE(testkit::waitUntil([&] { return rig.counts().idle == 1; }, in(30)));
    const int idle = webtest::connectTo(rig.port());
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(sendAll(idle, "GET /quarter HTTP/1.1\r\nHost: x\r\n\r\n"));
    const Read quarter = readPaced(idle, {{kFast, 0ms}}, in(30), 256 * kKiB);
    ASSERT_EQ(quarter.text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_TRUE(testkit::waitUntil([&] { return rig.counts().idle == 2; }, in(30)));

    const int newcomer = webtest::connectTo(rig.port());
    ASSERT_GE(newcomer, 0);
    EXPECT_TRUE(testkit::waitUntil([&] { return stateOf(idle) == TCP_CLOSE; }, in(30)));
    reading.join();
    EXPECT_TRUE(wholeFile(read.text, kLargeFile)) << read.text.size() << " bytes";
    EXPECT_EQ(rig.counts().evicted, 1u);
    for (int fd : {reader, idle, newcomer})
        ::close(fd);
}

// At the cap a guest's download read at a steady pace outlasts the idle guests: its reader takes
// bytes in bursts (the kernel's default buffers open its window a segment at a time, nothing
// for about 320 ms at 200 KiB/s, more than the stall time), and between them, counted as making
// no progress, it went before idle connections: a 4 MiB reply read at 200 KiB/s was reset while
// newcomers came. Here each newcomer asks for a few bytes and stays, idle, so that every place
// it takes is an idle one's or the reader's.
TEST(HttpReplies, APacedDownloadOutlastsIdleGuestsAtTheCap) {
    HttpLimits limits; // a stall time of 250 ms, a minimum rate of 16 KiB/s
    limits.maxConnections = 6;
    const std::size_t size = 4 * kMiB;
    ReplyRig rig(limits, size);
    const std::string small = "GET /small HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> idle;
    for (std::size_t i = 0; i + 1 < limits.maxConnections; ++i) {
        idle.push_back(webtest::connectTo(rig.port()));
        ASSERT_GE(idle.back(), 0);
        ASSERT_TRUE(sendAll(idle.back(), small));
    }
    ASSERT_TRUE(testkit::waitUntil([&] { return rig.counts().idle == idle.size(); }, in(30)));
    const int reader = webtest::connectTo(rig.port()); // the kernel's own buffers
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(sendAll(reader, "GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));
    Read read;
    std::atomic<bool> done{false};
    std::thread reading([&] {
        read = readPaced(reader, {{200 * kKiB, 0ms}}, in(120), size);
        done = true;
    });
    std::vector<int> newcomers;
    while (!done) {
        const int fd = webtest::connectTo(rig.port());
        if (fd >= 0 && sendAll(fd, small))
            newcomers.push_back(fd);
        else if (fd >= 0)
            ::close(fd);
        // The displaced ones' sockets, given back as the crowd goes on.
        for (auto it = newcomers.begin(); it != newcomers.end();) {
            if (stateOf(*it) == TCP_CLOSE) {
                ::close(*it);
                it = newcomers.erase(it);
            } else {
                ++it;
            }
        }
        std::this_thread::sleep_for(50ms); // the crowd's own pace
    }
    reading.join();
    EXPECT_TRUE(wholeFile(read.text, size)) << read.text.size() << " bytes";
    EXPECT_FALSE(read.reset);
    for (int fd : idle) {
        EXPECT_EQ(stateOf(fd), TCP_CLOSE);
        ::close(fd);
    }
    EXPECT_EQ(rig.counts().slowReaders, 0u);
    ::close(reader);
    for (int fd : newcomers)
        ::close(fd);
}

} // namespace
