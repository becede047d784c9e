#pragma once
// webvane's HTTP connection layer: accepts connections, reads requests with bounds on every
// input, hands each complete request to its route's answer on the route's lane and writes its
// reply, in order for pipelined requests.
//
// Each request's route is resolved once, from its head (the router): where it is answered, the
// largest body it may send, the standing of its session, how long its answer waits and the
// handler that answers it. Every later step (body admission, reservations, the choice at the
// connection cap, the hand-over) reads from that one route.
//
// Bounds (HttpLimits, defaults below):
// - A request header larger than maxHeaderBytes, counted in bytes whatever the shape of its
//   fields, or with more than maxHeaderFields fields: 431, the connection closed. The trailer
//   lines after a chunked body and each chunk line are held to the same byte bound. A header
//   waits in pages of the connection's own (returned when it closes) until it is whole; only
//   then are its fields made, so a connection holds what its bytes take and no more.
// - A header with a folded line (a line that begins with a blank), a carriage return that does
//   not end a line (a parser would wait for its line feed until the header's deadline), a
//   Transfer-Encoding whose last coding is not chunked, an HTTP/1.1 request without a Host
//   field, or any request with two: 400, the connection closed, so that no body is ever read as
//   the next request.
// - A fresh connection must deliver its first header within headerTimeout; between requests a
//   connection may be silent for idleTimeout, and once a request's first byte has come its
//   header must be complete within headerTimeout. Past that the connection is closed.
// - A body is admitted by its size before any of it is read (and before a 100 Continue): up to
//   smallBodyBytes always; more only up to its route's maxBody, at most maxBodyBytes. A
//   declared body above that: 413 at once and the connection closed without reading the body; a
//   chunked body is refused the same way once it passes it. A malformed body: 400 and closed.
// - The bodies above smallBodyBytes being read or handled together stay within
//   maxBodiesInFlight, shared out evenly among the ranks (HttpRoute::rank): a request whose body
//   would pass its rank's share gets 503 and the connection is closed, so that no rank takes
//   another's. Small bodies reserve nothing, so they are never refused for it.
// - A body must arrive at minBodyRate bytes a second on average, after bodyGrace for its start;
//   one that falls behind is closed, so that a stalled body holds its reservation no longer.
// - Each step of reading a body must make progress within idleTimeout.
// - A reply must be taken by its reader: some of it within each sendTimeout, and once it is
//   older than replyGrace, at minReplyRate bytes a second from take to take over spans of
//   replyWindow at least (ReaderPace.h: a reader's kernel acknowledges in steps of tens of KiB,
//   seconds apart; what was taken during the grace is no credit for later). What the reader has
//   taken is what left the socket's send queue, not what the server handed to it (the kernel holds
//   megabytes of a reply, and a write waits until a large part of them drains, longer than
//   sendTimeout for a reader well above the minimum rate). A reader that takes too little (against
//   clients that pipeline large replies and read none, to hold their connections busy) is closed.
// - A reply is in progress until its reader has taken all of it, not once its last byte is
//   handed to the kernel: the send queue is looked at while bytes remain in it, the bounds on
//   the reader hold meanwhile, and the connection is not idle (idleTimeout counts from then,
//   and at the cap it is being answered). Replies that follow while one is in progress are
//   judged with it, from its start. A reply that closes its connection, or a refusal (which
//   closes it too), is closed once its reader has taken it and every reply before it.
// - A connection closed for a time-out, for making no progress or to give a newcomer its place
//   is reset: what the server had not sent is dropped, not left in the kernel to be sent to a
//   client that does not read (a crowd's unread replies held the machine's TCP memory). Its
//   client sees the reset, never a reply cut short as if it were whole. A connection whose
//   replies are taken closes gracefully.
// - At most maxConnections at once, a place given by trust; at the cap a newcomer takes the
//   place of another connection as Admission.h says (one rule, admission::choose, over what each
//   connection is doing, admission::activityOf, and the webvane README's "Who keeps a place at
//   the cap"). A connection's standing follows its session's role (HttpRoute::rank) and session
//   (HttpRoute::session) once its header is read, and holds until its next header is; before
//   that it may be anyone's and stands as a guest's. A session's share, maxPlacesPerSession (and
//   its address's signed-in connections, maxPlacesPerAddress), and an address's share of guest
//   connections, maxGuestsPerAddress, bound all of their connections: past it, theirs go first.
//   spareConnections places over the cap are held by newcomers waiting for their header, by
//   logins whose place the throttle keeps (KeptPlace.h) waiting for their check, and by the
//   administrator's requests, which always find a place; a newcomer that displaces one waiting
//   in a spare place takes that spare place. Any other request heard over the cap takes a place
//   within it or is closed. Below the cap an address may hold more (many browsers behind one
//   address).
// Each bound passed is logged once per kind; the connection is closed and the server goes on.
//
// Threads: ioThreads run the network I/O, and call the router. The route's lane says where a
// request is answered: on the I/O thread that read it, without a hand-over (it must not block);
// on one of workerThreads, several requests at a time, where it may block on locks and files; or
// on one of slowThreads, a pool of its own for requests that wait on outside programs (site
// scripts), so that however many of those wait, none holds a thread the other requests need. At
// most slowQueued of them wait for a slow thread: one more is answered at once on the I/O thread
// with the route's refusal. A slow request whose client has closed its side of the connection
// before a slow thread takes it is not answered: the connection is closed. A request that changes
// something (not GET or HEAD), read whole, is carried out even when its connection is closed to
// give a newcomer its place: only its answer is lost. A route's hold waits
// on a timer of the I/O loop, on no thread. A reply's file is streamed in bounded pieces from
// the I/O threads and closed with its connection.
// close() may be called from any thread but a worker: it stops accepting, closes every
// connection, and returns once no responder runs any more.

#include "KeptPlace.h"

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
    std::size_t maxHeaderFields = 100;
    std::uint64_t maxBodyBytes = 32 * 1024 * 1024;
    std::uint64_t maxBodiesInFlight = 96 * 1024 * 1024;
    std::uint64_t smallBodyBytes = 64 * 1024;
    std::uint64_t minBodyRate = 32 * 1024; // bytes a second; 0: none
    std::chrono::milliseconds bodyGrace{10000};
    std::chrono::milliseconds headerTimeout{10000};
    std::chrono::milliseconds idleTimeout{30000};
    std::size_t maxConnections = 256;
    std::size_t maxGuestsPerAddress = 32;
    std::size_t maxPlacesPerSession = 32; // a signed-in session's share of the places at the cap
    std::size_t maxPlacesPerAddress = 64; // and the signed-in connections' of an address
    std::size_t spareConnections = 16;    // newcomers waiting over the cap for their headers
    std::chrono::milliseconds sendTimeout{10000}; // a reply's reader takes nothing this long
    std::uint64_t minReplyRate = 16 * 1024;       // bytes a second; 0: none
    std::chrono::milliseconds replyGrace{10000};  // a reply's start, before the rate counts
    std::chrono::milliseconds replyWindow{10000}; // the least span the rate is judged over
    // A body that has sent no byte, or a reply whose reader has taken none, for this long counts
    // as making no progress at the cap.
    std::chrono::milliseconds stallTime{250};
    int ranks = 3; // HttpRoute::rank runs from 0 to ranks - 1; each has its share of the bodies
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
    std::string peer; // the client's address, as text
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

// A request's route, resolved once from its head.
struct HttpRoute {
    using Answer = std::function<HttpReply(HttpRequest& request)>;
    HttpLane lane = HttpLane::Worker;
    std::uint64_t maxBody = 0; // the largest body beyond smallBodyBytes; 0: small ones only
    // The standing of the request's session (0: a guest), clamped to the limits' ranks: a
    // connection whose last request ranked above 0 is signed in and keeps its place at the cap
    // within its session's share, and each rank reserves large bodies from its own share. The
    // highest rank's requests always find a place.
    int rank = 0;
    // Whose session a request ranked above 0 is of: the places of one session are counted
    // together against its share.
    std::string session;
    // The answer waits this long before it is made (a throttle), on no thread; meanwhile the
    // connection keeps its place by its place (below), else counts as idle at the cap.
    std::chrono::milliseconds hold{0};
    // A place given by whoever bounds such places (KeptPlace.h): once the request is complete,
    // the connection keeps its place until its reply is written, whatever its rank, while the
    // place says so. A login, which a guest's session sends to become signed in, has one from the
    // login throttle, which bounds how many wait and keep a place together. A guest login being
    // answered was the first to go for a crowd's newcomers, so under churn the administrator's
    // right password never got its answer.
    std::shared_ptr<KeptPlace> place;
    Answer answer; // on the lane's thread; no answer: 500
    // The answer when the slow lane is full, on the I/O thread; none: 503.
    std::function<HttpReply(const HttpRequest& request)> refusal;
};

class HttpServer {
public:
    using Responder = HttpRoute::Answer;
    // A request's route from its head (the body still empty); called once for each request, on
    // its I/O thread, so it must not block. What it throws is answered 500.
    using Router = std::function<HttpRoute(const HttpRequest& head)>;

    explicit HttpServer(Router route, HttpLimits limits = {});
    // Every request to respond on a worker, with a body up to maxBodyBytes.
    explicit HttpServer(Responder respond, HttpLimits limits = {});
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
    // The server's own view of its places: open now by standing, and what the bounds closed
    // since it started.
    struct Counts {
        std::size_t open = 0;
        std::size_t signedIn = 0;      // whose last request ranked above 0
        std::size_t held = 0;          // a login whose place is kept (KeptPlace.h)
        std::size_t idle = 0;          // between requests, one completed
        std::uint64_t evicted = 0;     // closed to give a newcomer its place
        std::uint64_t refused = 0;     // newcomers closed: no place they could take
        std::uint64_t slowReaders = 0; // replies not taken in time
    };
    Counts counts() const;
    std::uint64_t bodyBytesInFlight() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
