// How long an unrelated value takes across the bus while one client floods it.
//
//   busflood -bus=127.0.0.1:PORT -pid=PID -silent=N [-flood=SECONDS]
//
// N clients subscribe to omnidrive and never read. One client publishes 55-byte omnidrive values
// back to back for the flood's seconds (none with -flood=0); beside it a quiet pair exchanges a
// set_relay value every 50 ms, from a second before the flood to six seconds after it. Prints one
// line: the quiet value's latency during the flood (p50 / p99 / max) and after it (max), the
// rate the flood got through, and the server's peak resident memory (from /proc).
//
// Bare wire clients on blocking sockets, each on a thread of its own; the sequence number of a
// quiet value travels in its first argument and its send time stays in this process.

#include "testkit.h"
#include "zel/rpc/Wire.h"

#include <QDataStream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wire = zel::rpc::wire;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Quiet value seq is sent at start + seq × 50 ms. With the default 5 s flood the run lasts 1 + 5 +
// 6 = 12 s, so seq 0 to 239 are sent.
constexpr auto QuietInterval = 50ms;
constexpr auto Before = 1s;
constexpr auto After = 6s;
// This is the size of a whole flood frame on the wire, framing included, not of its payload.
// flood() pads the payload until the encoded frame reaches it.
constexpr int FloodFrameBytes = 55;

const char* const Usage = "usage: busflood -bus=host:port -pid=PID -silent=N [-flood=SECONDS]\n";

// Nagle is switched off so each small frame leaves at once instead of waiting to be coalesced.
// Throws when either the socket or the connect fails.
int connectTo(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("no connection to the bus");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// send may write only part of the buffer, so this loops until all of it is out. A failed or
// zero-byte write returns false, and MSG_NOSIGNAL turns a closed peer into an error instead of
// SIGPIPE.
bool sendAll(int fd, const QByteArray& bytes) {
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes a copy, sorts it and picks index floor(p·n), clamped to the last element. For n = 10 and p
// = 0.5 that is index 5; for n = 100 and p = 0.99 it is index 99, the maximum. An empty set gives
// -1, which is printed as such.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The flood: omnidrive values 55 bytes on the wire, sent in batches as fast as the server takes
// them. Returns the number sent.
long long flood(int fd, Clock::time_point until) {
    // Encodes once with 12 bytes to learn the framing overhead, then resizes the payload by the
    // difference. If that frame came to 40 bytes, the payload becomes 12 + 55 − 40 = 27 bytes. The
    // max keeps the size from going negative when the overhead alone exceeds 55.
    QByteArray payload(12, '\0');
    QByteArray frame = wire::encodePublish("omnidrive", payload);
    payload.resize(std::max(0, int(payload.size() + FloodFrameBytes - frame.size())));
    frame = wire::encodePublish("omnidrive", payload);
    // Sending 64 frames per call cuts the system calls. The count only grows by whole batches, so
    // it is always a multiple of 64. It stops at the first failed send, and the last batch can end
    // after until.
    QByteArray batch;
    for (int i = 0; i < 64; ++i)
        batch += frame;
    long long sent = 0;
    while (Clock::now() < until && sendAll(fd, batch))
        sent += 64;
    return sent;
}

} // namespace

int main(int argc, char** argv) {
    std::string host;
    int port = 0, pid = 0, silentCount = -1;
    double floodSeconds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("-bus=", 0) == 0) {
            const auto colon = a.rfind(':');
            // The host is everything between "-bus=" and the last colon; the port is what follows
            // that colon.
            host = a.substr(5, colon - 5);
            port = std::atoi(a.c_str() + colon + 1);
        } else if (a.rfind("-pid=", 0) == 0) {
            pid = std::atoi(a.c_str() + 5);
        } else if (a.rfind("-silent=", 0) == 0) {
            silentCount = std::atoi(a.c_str() + 8);
        } else if (a.rfind("-flood=", 0) == 0) {
            floodSeconds = std::atof(a.c_str() + 7);
        } else {
            std::fputs(Usage, stderr);
            return 1;
        }
    }
    // -bus, -pid and -silent are all required; -silent=0 is allowed.
    if (host.empty() || port <= 0 || pid <= 0 || silentCount < 0) {
        std::fputs(Usage, stderr);
        return 1;
    }

    try {
        // Each silent client sends hello and the omnidrive subscription in one write, and its
        // socket is never read. Once the flood starts, its receive buffer fills.
        std::vector<int> silent;
        for (int i = 0; i < silentCount; ++i) {
            silent.push_back(connectTo(host, port));
            sendAll(silent.back(),
                    wire::encodeHello("silent") + wire::encodeEnable("omnidrive", true));
        }
        const int talker = connectTo(host, port);
        const int listener = connectTo(host, port);
        sendAll(talker, wire::encodeHello("quiet-talker"));
        // set_relay carries the quiet values. The Info messages for omnidrive_info carry
        // omnidrive's subscriber set, which is used to know when every silent client is in.
        sendAll(listener, wire::encodeHello("quiet-listener") +
                              wire::encodeEnable("set_relay", true) +
                              wire::encodeEnable("omnidrive_info", true));

        // Received quiet values by sequence number; the listener also tells when every silent
        // subscriber is in.
        std::mutex lock;
        // Both vectors are indexed by seq and grown together under the lock by the sending loop. A
        // default time_point in gotAt marks a value not yet received.
        std::vector<Clock::time_point> sentAt, gotAt;
        std::atomic<bool> ready{false};
        std::thread reading([&] {
            wire::Reader reader;
            std::vector<char> buffer(64 * 1024);
            for (;;) {
                const ssize_t n = ::recv(listener, buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    return;
                reader.append(buffer.data(), n);
                wire::Message m;
                while (reader.next(m) == wire::Reader::Result::Message) {
                    if (m.kind == wire::Kind::Info) {
                        // Only the silent clients subscribe to omnidrive, so a set of at least
                        // silentCount means all of them are in. With -silent=0 the first Info
                        // suffices.
                        if (int(m.clients.size()) >= silentCount)
                            ready = true;
                        continue;
                    }
                    QDataStream in(m.payload);
                    in.setVersion(QDataStream::Qt_5_15);
                    // Only the leading seq is read; the bool after it is ignored. A seq with no
                    // entry yet is dropped.
                    quint32 seq = 0;
                    in >> seq;
                    const auto now = Clock::now();
                    std::lock_guard<std::mutex> guard(lock);
                    if (seq < gotAt.size())
                        gotAt[seq] = now;
                }
            }
        });
        const auto readyBy = Clock::now() + 30s;
        while (!ready && Clock::now() < readyBy)
            std::this_thread::sleep_for(10ms);
        if (!ready)
            throw std::runtime_error("the silent subscribers did not all come in");

        // The timeline runs start, then floodFrom one second later, then floodUntil, then end six
        // seconds after that. With -flood=0, floodUntil equals floodFrom.
        const auto start = Clock::now();
        const auto floodFrom = start + Before;
        const auto floodUntil = floodFrom + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(floodSeconds));
        const auto end = floodUntil + After;

        // Resident memory is sampled every 20 ms; each reading before floodUntil, including the
        // quiet second before the flood, counts toward peakDuring. Only this thread writes the
        // peaks, so a load followed by a store is enough. Values are in kB.
        std::atomic<long> peakDuring{0}, peakAfter{0};
        std::atomic<bool> done{false};
        std::thread memory([&] {
            while (!done) {
                const long rss = testkit::residentKb(pid);
                auto& peak = Clock::now() < floodUntil ? peakDuring : peakAfter;
                peak = std::max(peak.load(), rss);
                std::this_thread::sleep_for(20ms);
            }
        });
        long long flooded = 0;
        std::thread flooding;
        // The flooder connects and says hello before floodFrom, so connection setup stays outside
        // the flood window. flooded is read only after the join.
        if (floodSeconds > 0) {
            flooding = std::thread([&] {
                const int fd = connectTo(host, port);
                sendAll(fd, wire::encodeHello("flooder"));
                std::this_thread::sleep_until(floodFrom);
                flooded = flood(fd, floodUntil);
                ::close(fd);
            });
        }

        for (quint32 seq = 0;; ++seq) {
            // Each slot is computed from start, not from the previous send, so a slow send does
            // not shift later values. A slot already past makes sleep_until return at once.
            const auto at = start + seq * QuietInterval;
            if (at >= end)
                break;
            std::this_thread::sleep_until(at);
            QByteArray payload;
            QDataStream out(&payload, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_5_15);
            out << seq << bool(seq % 2);
            {
                std::lock_guard<std::mutex> guard(lock);
                // The entry exists before the value is sent, so the reader always finds a slot for
                // its seq.
                sentAt.push_back(Clock::now());
                gotAt.push_back(Clock::time_point());
            }
            sendAll(talker, wire::encodePublish("set_relay", payload));
        }
        if (flooding.joinable())
            flooding.join();
        // Stragglers get two seconds more.
        std::this_thread::sleep_for(2s);
        // Setting done stops the memory sampler.
        done = true;
        memory.join();

        std::vector<double> during;
        double afterMax = 0;
        int lost = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (size_t i = 0; i < sentAt.size(); ++i) {
                // Unreceived values count as lost. Those sent inside [floodFrom, floodUntil) form
                // the during figures, and those sent later only feed afterMax, which stays 0 if
                // there are none. Values sent before floodFrom are counted nowhere else.
                const double latency =
                    gotAt[i] == Clock::time_point() ? -1 : ms(gotAt[i] - sentAt[i]);
                if (latency < 0)
                    ++lost;
                else if (sentAt[i] >= floodFrom && sentAt[i] < floodUntil)
                    during.push_back(latency);
                else if (sentAt[i] >= floodUntil)
                    afterMax = std::max(afterMax, latency);
            }
        }
        // With no flood the window is empty, so during is refilled with every received value.
        if (floodSeconds <= 0) {
            // Without a flood every quiet value counts.
            std::lock_guard<std::mutex> guard(lock);
            during.clear();
            for (size_t i = 0; i < sentAt.size(); ++i)
                if (gotAt[i] != Clock::time_point())
                    during.push_back(ms(gotAt[i] - sentAt[i]));
        }
        // The flood rate is the completed batches' frames over the requested seconds. Peak memory
        // is printed in MB, during / after.
        std::printf("%-28s %8.2f / %7.2f / %7.2f   %9.2f   %5d   %10.0f   %6.1f / %6.1f\n",
                    floodSeconds > 0
                        ? ("flood, " + std::to_string(silentCount) + " silent subscribers").c_str()
                        : "no flood",
                    percentile(during, 0.5), percentile(during, 0.99),
                    during.empty() ? -1.0 : *std::max_element(during.begin(), during.end()),
                    afterMax, lost, floodSeconds > 0 ? double(flooded) / floodSeconds : 0.0,
                    double(peakDuring) / 1024.0, double(peakAfter) / 1024.0);
        ::shutdown(listener, SHUT_RDWR);
        // The shutdown makes the reader's recv return 0, so its thread ends and can be joined.
        reading.join();
        for (int fd : silent)
            ::close(fd);
        ::close(talker);
        ::close(listener);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "busflood: %s\n", e.what());
        return 1;
    }
    return 0;
}
