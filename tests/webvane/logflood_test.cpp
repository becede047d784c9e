// webvane at -v under a flood of log records from its request threads (GETs of missing static
// files with long paths), its standard output a pipe nobody reads and its log a file: the
// records that wait for the console or the file stay bounded, so resident memory does, and
// SIGTERM ends webvane within 2 s whatever is queued, after the flood or while it goes on.

#include "Rig.h"
#include "WebRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testkit::in;
using namespace std::chrono_literals;

// Clients that ask for missing files with long paths, each on a connection of its own, until
// stopped, webvane is gone, or a bound of time passes.
class Flood {
public:
    Flood(int port, int clients) {
        const std::string target = "/missing/" + std::string(8000, 'x');
        const testkit::Deadline end = in(60);
        for (int i = 0; i < clients; ++i) {
            m_threads.emplace_back([this, port, target, end] {
                while (!m_stop && testkit::Clock::now() < end) {
                    if (webtest::http(port, "GET", target, {}, {}, in(5)).status == 0) {
                        const int fd = webtest::connectTo(port);
                        if (fd < 0)
                            break; // webvane is gone
                        ::close(fd);
                    }
                    ++m_requests;
                }
            });
        }
    }
    ~Flood() { stop(); }
    void stop() {
        m_stop = true;
        for (auto& t : m_threads)
            if (t.joinable())
                t.join();
    }
    long requests() const { return m_requests; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_requests{0};
    std::vector<std::thread> m_threads;
};

TEST(WebvaneLogFlood, SigtermEndsWithinTwoSecondsAndMemoryStaysBounded) {
    const struct {
        const char* name;
        bool floodGoesOn; // SIGTERM while the flood goes on, or after it
    } cases[] = {
        {"SIGTERM after the flood", false},
        {"SIGTERM while the flood goes on", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::BusServer bus{BUSSERVER_PATH};
        testkit::Sandbox sandbox;
        testkit::ProcessOptions options;
        options.stdoutUnread = true;
        // Freed memory goes back at once in the sanitizer build too, so that resident memory
        // shows what is held.
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.env = {std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                       ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"};
        webtest::Webvane web(sandbox, bus.address(), {}, {"-v"}, options);
        const pid_t pid = web.process().pid();
        const std::string log = sandbox.log() + "/webvane";

        const long baseKb = testkit::residentKb(pid);
        long peakKb = baseKb;
        Flood flood(web.port(), 16);
        const testkit::Deadline floodEnd = in(3);
        while (testkit::Clock::now() < floodEnd) {
            peakKb = std::max(peakKb, testkit::residentKb(pid));
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(testkit::waitForFile(log, "Error: no file /missing/xxx", in(10)));
        if (!c.floodGoesOn)
            flood.stop();

        const auto sent = testkit::Clock::now();
        web.process().signal(SIGTERM);
        const std::optional<int> code = web.process().waitForExit(in(2));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(testkit::Clock::now() - sent);
        flood.stop();
        EXPECT_EQ(code, 0) << "webvane still ran " << took.count() << " ms after SIGTERM";
        EXPECT_LT(peakKb - baseKb, 64 * 1024)
            << peakKb << " kB resident at the peak, " << baseKb << " kB before";
        std::cout << c.name << ": " << flood.requests() << " requests, exit " << took.count()
                  << " ms after SIGTERM, resident " << baseKb << " -> " << peakKb << " kB\n";
        if (!code)
            web.process().waitForExit(in(120));
    }
}

} // namespace
