#pragma once
// webvane's HTTP connection layer: accepts connections, reads requests with bounds on every
// input, hands each complete request to a responder on a worker thread and writes its reply, in
// order for pipelined requests.
//
// Bounds (HttpLimits, defaults below):
// - A request header larger than maxHeaderBytes: 431, the connection closed. The trailer lines
//   after a chunked body and each chunk line are held to the same bound.
// - A header with a folded line (a line that begins with a blank), or a Transfer-Encoding whose
//   last coding is not chunked: 400, the connection closed, so that no body is ever read as the
//   next request.
// - A fresh connection must deliver its first header within headerTimeout; between requests a
//   connection may be silent for idleTimeout, and once a request's first byte has come its
//   header must be complete within headerTimeout. Past that the connection is closed.
// - A body is admitted by its size before any of it is read (and before a 100 Continue): up to
//   smallBodyBytes always; more only up to what the body test gives the request's head (its
//   route and the session's role), at most maxBodyBytes. A declared body above that: 413 at once
//   and the connection closed without reading the body; a chunked body is refused the same way
//   once it passes it. A malformed body: 400 and closed.
// - The bodies above smallBodyBytes being read or handled together stay within
//   maxBodiesInFlight: a request whose body would pass it gets 503 and the connection is closed.
//   Small bodies reserve nothing, so they are never refused for it.
// - A body must arrive at minBodyRate bytes a second on average, after bodyGrace for its start;
//   one that falls behind is closed, so that a stalled body holds its reservation no longer.
// - Each step of reading a body or writing a reply must make progress within idleTimeout.
// - At most maxConnections at once: a connection accepted at the cap is admitted by closing
//   the one that has gone longest without a complete request (or body or reply progress),
//   among those with no request in progress while there are any.
// Each bound passed is logged once per kind; the connection is closed and the server goes on.
//
// Threads: ioThreads run the network I/O. The lane test says where each request is answered:
// on the I/O thread that read it, without a hand-over (it must not block); on one of
// workerThreads, several requests at a time, where it may block on locks and files; or on one of
// slowThreads, a pool of its own for requests that wait on outside programs (site scripts), so
// that however many of those wait, none holds a thread the other requests need. At most
// slowQueued of them wait for a slow thread: one more is answered at once on the I/O thread with
// the refusal. A slow request whose client has closed its side of the connection before a slow
// thread takes it is not answered: the connection is closed. A
// reply's file is streamed in bounded pieces from the I/O threads and closed with its connection.
// close() may be called from any thread but a worker: it stops accepting, closes every
// connection, and returns once no responder runs any more.

#include <QByteArray>

#include <boost/beast/http/file_body.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct HttpLimits {
    std::size_t maxHeaderBytes = 64 * 1024;
    std::uint64_t maxBodyBytes = 32 * 1024 * 1024;
    std::uint64_t maxBodiesInFlight = 96 * 1024 * 1024;
    std::uint64_t smallBodyBytes = 64 * 1024;
    std::uint64_t minBodyRate = 32 * 1024; // bytes a second; 0: none
    std::chrono::milliseconds bodyGrace{10000};
    std::chrono::milliseconds headerTimeout{10000};
    std::chrono::milliseconds idleTimeout{30000};
    std::size_t maxConnections = 256;
    int ioThreads = 2;
    int workerThreads = 16;
    int slowThreads = 4;
    std::size_t slowQueued = 32; // slow-lane requests waiting for a thread; more are refused
};

// Where a request is answered (see the threads above).
enum class HttpLane { Io, Worker, Slow };

struct HttpRequest {
    std::string method; // as sent, e.g. "GET"
    std::string target; // the request target as sent, nothing decoded
    unsigned version = 11;
    std::vector<std::pair<std::string, std::string>> headers;
    QByteArray body;
};

struct HttpReply {
    HttpReply() = default;
    HttpReply(unsigned s, std::string type, std::string text,
              boost::beast::http::file_body::value_type f = {})
        : status(s), contentType(std::move(type)), body(std::move(text)), file(std::move(f)) {}

    unsigned status = 200;
    std::string contentType; // no Content-Type header when empty
    std::string body;
    // When open, the reply's body is this file, streamed; body is then not sent.
    boost::beast::http::file_body::value_type file;
    std::vector<std::pair<std::string, std::string>> fields; // further header fields
};

class HttpServer {
public:
    using Responder = std::function<HttpReply(HttpRequest& request)>;
    using LaneTest = std::function<HttpLane(const HttpRequest& request)>;
    // The answer to a slow-lane request refused because too many wait; on an I/O thread.
    using Refusal = std::function<HttpReply(const HttpRequest& request)>;
    // The largest body a request may send, from its head (the body still empty); called on the
    // I/O thread for requests that come with a body, so it must not block.
    using BodyTest = std::function<std::uint64_t(const HttpRequest& head)>;

    // Without a lane test every request goes to the workers; without a refusal it is 503; without
    // a body test every request may send up to maxBodyBytes.
    explicit HttpServer(Responder respond, HttpLimits limits = {}, LaneTest lane = {},
                        Refusal refuse = {}, BodyTest body = {});
    ~HttpServer(); // close()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts accepting; throws boost::system::system_error (address in use, no
    // permission, unknown host).
    void listen(const std::string& host, std::uint16_t port);
    // The bound port (for a listen on port 0).
    std::uint16_t port() const;
    void close();

    // Connections open now, and the body bytes reserved by requests in flight.
    std::size_t connectionCount() const;
    std::uint64_t bodyBytesInFlight() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
