// webvane's HTTP connection layer over loopback with small bounds: each input is what one client
// sends on one connection before it closes its sending side; the server must answer or close,
// never hang, crash or misread the bounds of a header, trailers, a body or a chunk, nor take a
// body its route does not admit. The responder echoes what the layer handed it, so a body or
// target read wrongly shows in the reply's parsing.

#include "HttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
HttpServer& server() {
    static HttpServer* instance = [] {
        HttpLimits limits;
        limits.maxHeaderBytes = 1024;
        limits.maxBodyBytes = 4096;
        limits.maxBodiesInFlight = 3 * 8192; // a share of 8192 for each rank
        limits.smallBodyBytes = 256;         // more only for targets under "/big"
        limits.maxConnections = 4;
        // Short deadlines, so that a connection the server waits on is closed by them well
        // within the bound below, also on a loaded machine.
        limits.headerTimeout = std::chrono::milliseconds(2000);
        limits.idleTimeout = std::chrono::milliseconds(2000);
        limits.bodyGrace = std::chrono::milliseconds(2000);
        limits.ioThreads = 2;
        limits.workerThreads = 2;
        limits.slowThreads = 1;
        auto* s = new HttpServer(
            [](const HttpRequest& head) {
                HttpRoute route;
                const bool big = head.target.rfind("/big", 0) == 0;
                route.lane = head.method == "GET"   ? HttpLane::Io
                             : head.method == "PUT" ? HttpLane::Slow
                                                    : HttpLane::Worker;
                route.maxBody = big ? 4096 : 0;
                // Each rank in turn, and a hold now and then, by the target's length.
                route.rank = int(head.target.size() % 3);
                route.hold = std::chrono::milliseconds(head.target.size() % 7 == 0 ? 5 : 0);
                route.answer = [big](HttpRequest& request) {
                    if (request.body.size() > (big ? 4096 : 256))
                        std::abort(); // a body past its bound reached the responder
                    return HttpReply{200,
                                     "text/plain",
                                     request.method + " " + request.target + " " +
                                         std::to_string(request.body.size()),
                                     {}};
                };
                return route;
            },
            limits);
        s->listen("127.0.0.1", 0);
        return s;
    }();
    return *instance;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HttpServer& s = server();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return 0;
    }
    // Sends what the server takes and reads what it answers, then waits for its close.
    size_t sent = 0;
    bool halfClosed = false;
    char buffer[65536];
    for (;;) {
        if (sent == size && !halfClosed) {
            ::shutdown(fd, SHUT_WR);
            halfClosed = true;
        }
        pollfd p{fd, short(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
        // Every request is answered or its connection closed: by the deadlines above at the
        // latest. Within libFuzzer's 10 s a unit. libFuzzer's own timer signal interrupts the
        // wait now and then: that is no answer yet, not a hang.
        int ready;
        do
            ready = ::poll(&p, 1, 8000);
        while (ready < 0 && errno == EINTR);
        if (ready <= 0)
            std::abort(); // neither an answer nor a close
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
                break;
        }
        if (!halfClosed && (p.revents & POLLOUT)) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0)
                break;
            sent += size_t(n);
        }
    }
    ::close(fd);
    return 0;
}
