#include "HttpServer.h"

#include "Admission.h"
#include "ConnectionProgress.h"
#include "ReaderPace.h"

#include "utils.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
const char kText[] = "text/plain; charset=utf-8";
// After a refusal the connection's send side is shut and what the client still sends is read
// and dropped (at most kLingerBytes) for this long at least, and until the reader has taken the
// refusal and the replies before it, so that none of them is lost to a reset.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// A failed accept (descriptors used up) is tried again after this pause, not at once.
constexpr std::chrono::milliseconds kAcceptPause{100};
// A chunked body grows its buffer by at least this much.
constexpr std::size_t kBodyStep = 64 * 1024;
// How often what a reply's reader has taken is looked at: well within the stall time, so that a
// reader that takes its reply is seen to make progress at the connection cap.
constexpr std::chrono::milliseconds kReaderCheck{100};

// The bounds on a reply's reader (ReaderPace.h).
pace::Limits paceOf(const HttpLimits& limits) {
    pace::Limits pace;
    pace.sendTimeout = limits.sendTimeout;
    pace.window = std::max<std::chrono::steady_clock::duration>(limits.replyWindow, kReaderCheck);
    pace.minRate = limits.minReplyRate;
    return pace;
}

// How a connection is closed: gracefully, its unsent bytes still delivered by the kernel; or
// reset (SO_LINGER with no time, set on every connection), its unsent bytes dropped, for a
// connection closed for a time-out, for making no progress or to give a newcomer its place,
// whose client may never read them.
enum class Close { Graceful, Reset };

enum class Bound {
    Header,
    Malformed,
    Coding,
    HeaderTime,
    Idle,
    Body,
    BodyRate,
    BodiesInFlight,
    Connections,
    Accept,
    Fields,
    Host,
    Refused,
    PerAddress,
    SlowReader,
    Count
};

// True when the Transfer-Encoding fields name chunked alone: the one coding this server decodes.
bool onlyChunked(const http::request_header<>& header) {
    const auto fields = header.equal_range(http::field::transfer_encoding);
    for (auto field = fields.first; field != fields.second; ++field) {
        for (const auto& coding : http::token_list(field->value())) {
            if (!beast::iequals(coding, "chunked"))
                return false;
        }
    }
    return true;
}

// Whether a request may change something (a drive, a stop, a setting): anything but a read.
bool changesSomething(const HttpRequest& request) {
    return request.method != "GET" && request.method != "HEAD";
}

// Each kind of bound is logged the first time it is passed; the texts hold nothing a client sent.
void logBoundOnce(Bound bound, const QString& text) {
    static std::atomic<bool> logged[int(Bound::Count)];
    if (!logged[int(bound)].exchange(true))
        logMessage(text + QStringLiteral(" (further ones are not logged)"), 0);
}

// One more of count, unless it is at bound already.
bool takeWithin(std::atomic<std::size_t>& count, std::size_t bound) {
    std::size_t now = count.load();
    do {
        if (now >= bound)
            return false;
    } while (!count.compare_exchange_weak(now, now + 1));
    return true;
}

// A steady clock in nanoseconds: fine enough that two connections are never heard at the same
// instant.
admission::Time now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether the header (up to its blank line) folds a line: a line feed followed by a blank.
bool foldsALine(std::string_view header) {
    for (std::size_t at = header.find('\n'); at != std::string_view::npos && at + 1 < header.size();
         at = header.find('\n', at + 1)) {
        if (header[at + 1] == ' ' || header[at + 1] == '\t')
            return true;
    }
    return false;
}

// Header buffers take their memory straight from the kernel's pages: a page the client's bytes
// never reached costs nothing, and a closed connection's pages go back at once, where a heap
// would keep them (250 connections' headers stayed resident after they closed).
template <class T> struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <class U> explicit PageAllocator(const PageAllocator<U>&) {}
    T* allocate(std::size_t n) {
        void* pages = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED)
            throw std::bad_alloc();
        return static_cast<T*>(pages);
    }
    void deallocate(T* pages, std::size_t n) { ::munmap(pages, n * sizeof(T)); }
    bool operator==(const PageAllocator&) const { return true; }
    bool operator!=(const PageAllocator&) const { return false; }
};
using HeaderBuffer = beast::basic_flat_buffer<PageAllocator<char>>;

class Session;

using connection::Phase;
} // namespace

struct HttpServer::Impl {
    Impl(Router r, HttpLimits l)
        : router(std::move(r)), limits(l),
          shares(std::make_unique<std::atomic<std::uint64_t>[]>(std::size_t(ranks()))),
          loops(makeLoops(limits.ioThreads)), acceptor(loops.front()->context),
          acceptRetry(loops.front()->context),
          workers(std::size_t(std::max(1, limits.workerThreads))),
          slowWorkers(std::size_t(std::max(1, limits.slowThreads))) {}

    // One event loop per I/O thread; a connection lives on one of them, so that its steps run in
    // order on one thread without a hand-over. The acceptor lives on the first.
    struct Loop {
        // Its descriptors (the reactor's, made with its first timer) exist from the start, so
        // that the server's descriptor count does not grow with its first connections.
        Loop() { asio::steady_timer first{context}; }
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{
            asio::make_work_guard(context)};
        std::thread thread;
    };
    static std::vector<std::unique_ptr<Loop>> makeLoops(int count) {
        std::vector<std::unique_ptr<Loop>> loops;
        for (int i = 0; i < std::max(1, count); ++i)
            loops.push_back(std::make_unique<Loop>());
        return loops;
    }

    int ranks() const { return std::max(1, limits.ranks); }
    int rankOf(const HttpRoute& route) const { return std::clamp(route.rank, 0, ranks() - 1); }
    // Reserves bytes of the rank's share of the bodies in flight; false when they would pass it.
    bool reserveBody(int rank, std::uint64_t bytes) {
        const std::uint64_t share = limits.maxBodiesInFlight / std::uint64_t(ranks());
        auto& held = shares[std::size_t(rank)];
        std::uint64_t now = held.load();
        do {
            if (now + bytes > share)
                return false;
        } while (!held.compare_exchange_weak(now, now + bytes));
        bodies += bytes;
        return true;
    }
    void releaseBody(int rank, std::uint64_t bytes) {
        shares[std::size_t(rank)] -= bytes;
        bodies -= bytes;
    }

    // A place in the slow lane's queue; false when it is full.
    bool queueSlow() { return takeWithin(slowWaiting, limits.slowQueued); }
    static HttpReply slowRefusal(const HttpRoute& route, const HttpRequest& request) {
        try {
            if (route.refusal)
                return route.refusal(request);
        } catch (...) {
        }
        return HttpReply{503, kText, "SERVICE UNAVAILABLE", {}};
    }

    // The request's route; one answered 500 at once when the router throws.
    HttpRoute routeOf(const HttpRequest& head) const {
        try {
            return router(head);
        } catch (...) {
            HttpRoute route;
            route.lane = HttpLane::Io;
            return route;
        }
    }

    void accept();
    // A place for a connection just accepted (Admission.h): a free one, or one taken from
    // another connection, or one over the cap to wait in for its header; else it is closed.
    void admit(tcp::socket socket);
    // Once a connection's header is routed: notes whose session holds its place, and decides a
    // place over the cap (as admit(), now knowing the role and places). False: it is to be
    // closed. On the connection's I/O thread.
    bool placeHeard(Session& session, const HttpRoute& route);
    // Under the mutex: the standings of the open connections but newcomer (in open, in the same
    // order), their places counted with the newcomer's (of its kind and session, as heard).
    std::vector<admission::Standing> standings(Session& newcomer, const admission::Newcomer& heard,
                                               std::vector<Session*>& open);
    admission::Shares placeShares() const;
    // Under the mutex: takes the displaced connection, if any, out of the open ones; a newcomer
    // not heard yet takes its spare place with it.
    std::shared_ptr<Session> apply(const admission::Choice& choice,
                                   const std::vector<Session*>& open, Session& newcomer);
    void logChoice(const admission::Choice& choice);
    // Under the mutex: whether a place within the cap is free (the spare places held aside).
    bool placeFree() const { return sessions.size() - spareHeld < limits.maxConnections; }
    void setSpare(Session& session, bool spare);
    void forget(Session* session);

    // The route's reply; 500 when it throws or there is no answer.
    static HttpReply answer(const HttpRoute& route, HttpRequest& request) {
        try {
            if (route.answer)
                return route.answer(request);
        } catch (...) {
        }
        return HttpReply{500, kText, "INTERNAL ERROR ", {}};
    }

    const Router router;
    const HttpLimits limits;
    std::unique_ptr<std::atomic<std::uint64_t>[]> shares; // reserved body bytes of each rank
    std::atomic<std::uint64_t> bodies{0};                 // their sum
    std::atomic<std::size_t> slowWaiting{0}; // slow-lane requests not yet taken by a thread
    std::atomic<std::uint64_t> evicted{0};   // HttpServer::Counts
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> slowReaders{0};
    std::mutex mutex; // guards sessions and closed
    std::map<Session*, std::weak_ptr<Session>> sessions;
    std::size_t spareHeld = 0; // of them, those holding a spare place (Session::overCap)
    bool closed = false;
    // Declared after what sessions use in their destructors, so that sessions still held by
    // pending work are destroyed first.
    std::vector<std::unique_ptr<Loop>> loops;
    std::size_t nextLoop = 0; // acceptor's thread only
    tcp::acceptor acceptor;
    asio::steady_timer acceptRetry;
    asio::thread_pool workers;
    asio::thread_pool slowWorkers;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(HttpServer::Impl& server, tcp::socket socket)
        : m_server(server), m_limits(server.limits), m_stream(std::move(socket)),
          m_buffer(std::max<std::size_t>(server.limits.maxHeaderBytes, 1024)),
          m_hold(m_stream.get_executor()), m_watch(m_stream.get_executor()),
          m_idle(m_stream.get_executor()) {
        error_code ec;
        const auto remote = m_stream.socket().remote_endpoint(ec);
        if (!ec)
            m_peer = remote.address().to_string();
        // A close is a reset unless shut() closes gracefully: the stream closes the socket itself
        // when a deadline passes.
        m_stream.socket().set_option(asio::socket_base::linger(true, 0), ec);
    }
    ~Session() {
        releaseKeptPlace();
        m_server.forget(this);
        m_server.releaseBody(m_reservedRank, m_reserved);
    }

    void start() {
        asio::dispatch(m_stream.get_executor(),
                       [self = shared_from_this()] { self->readHeader(true); });
    }
    // Closes the connection from any thread.
    void stop() {
        asio::post(m_stream.get_executor(), [self = shared_from_this()] { self->shut(); });
    }
    // Closes it to give a newcomer its place (from any thread): a request of it that was read
    // whole and changes something is still carried out, only its answer is lost. A stop or a
    // drive command waiting for a worker is the client's to take back, not the crowd's.
    void displace() {
        m_displaced = true;
        asio::post(m_stream.get_executor(),
                   [self = shared_from_this()] { self->shut(Close::Reset); });
    }
    // The client's address; fixed when the connection is made.
    const std::string& peer() const { return m_peer; }
    // Where the connection stands when a newcomer wants a place (Admission.h): what it does, its
    // role and its times; its places are the server's to count. From any thread.
    admission::Standing standing(admission::Time at) {
        admission::Standing st;
        const admission::Progress p = progress(at);
        st.activity = admission::activityOf(p);
        st.silentSince = admission::silentSince(p);
        st.begun = m_requestStart.load();
        st.role = m_rank.load();
        st.spare = m_overCap;
        st.fresh = !m_heardOnce.load();
        return st;
    }
    // Its progress as its I/O thread and the kernel see it now (ConnectionProgress.h). From any
    // thread; the lock keeps shut() from closing the socket while the kernel is asked.
    admission::Progress progress(admission::Time at) {
        connection::Snapshot s;
        s.phase = m_phase.load();
        s.keepsPlace = m_keepsPlace.load();
        s.now = at;
        s.stallTime =
            std::chrono::duration_cast<std::chrono::nanoseconds>(m_limits.stallTime).count();
        s.heard = m_heard.load();
        s.bodyRead = m_bodyBytes.load();
        s.bodyBuffered = m_bodyBuffered.load();
        s.bodyInvited = m_bodyInvited.load();
        s.bodyHeard = m_bodyHeard.load();
        s.bodyBegan = m_bodyBegan.load();
        s.minBodyRate = m_limits.minBodyRate;
        s.ownQueued = m_unwritten.load();
        s.replyHeard = m_replyHeard.load();
        const connection::Asks asks = connection::asksOf(s.phase, s.ownQueued);
        if (asks.unread) {
            std::lock_guard<std::mutex> lock(m_closeLock);
            int bytes = 0;
            if (!m_closed && ::ioctl(m_stream.socket().native_handle(), FIONREAD, &bytes) == 0 &&
                bytes > 0)
                s.unread = std::uint64_t(bytes);
        }
        // The reader's watch keeps its last look, so that a connection whose replies were all
        // taken is not asked.
        if (asks.sendQueued)
            s.sendQueued = unsentBytes();
        return connection::progressOf(s);
    }
    // Under the server's mutex: the session its last request was of (empty: a guest's), for its
    // share of the places, and whether it holds a spare place over the cap (waiting for its
    // header, a kept login waiting for its check, or the administrator's).
    std::string& owner() { return m_owner; }
    bool& overCap() { return m_overCap; }
    Phase phase() const { return m_phase.load(); }
    // The bytes of its replies the kernel holds that the reader has not taken yet: a reply is in
    // progress until they are none. Looked at again while the last look saw some (the watch
    // looks every kReaderCheck until none are left); 0 once the connection is closed. From any
    // thread; the lock keeps shut() from closing the socket meanwhile.
    std::uint64_t unsentBytes() {
        if (m_unsent.load() == 0)
            return 0;
        std::lock_guard<std::mutex> lock(m_closeLock);
        return m_closed ? 0 : unsent();
    }
    int rank() const { return m_rank.load(); }
    bool keepsPlace() const { return m_keepsPlace.load(); }

private:
    void heard() { m_heard = now(); }
    // On the connection's I/O thread, or as it goes.
    void releaseKeptPlace() {
        m_keepsPlace = false;
        m_place.reset();
    }

    void shut(Close how = Close::Graceful) {
        std::lock_guard<std::mutex> lock(m_closeLock);
        if (m_closed.exchange(true))
            return;
        error_code ignored;
        m_hold.cancel();
        m_watch.cancel();
        m_idle.cancel();
        if (how == Close::Graceful) {
            m_stream.socket().set_option(asio::socket_base::linger(false, 0), ignored);
            m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        }
        m_stream.close();
    }

    void readHeader(bool first) {
        if (m_closed)
            return;
        m_parser.emplace();
        m_parser->header_limit(
            std::uint32_t(std::min<std::size_t>(m_limits.maxHeaderBytes, UINT32_MAX)));
        // The bodies are bounded here (413); the parser's own limit stays out of the way. (Its
        // "no limit" refuses every body that declares a length.)
        m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        m_body = QByteArray();
        m_filled = 0;
        auto self = shared_from_this();
        if (first || m_buffer.size() > 0) {
            readHeaderNow();
            return;
        }
        m_phase = Phase::Idle;
        // Between requests: silent at most the idle time once the replies are taken (the watch
        // starts it then), then the header within its deadline.
        m_stream.expires_never();
        if (!m_watching)
            startIdle();
        const std::size_t piece = std::min<std::size_t>(4096, m_buffer.max_size());
        m_stream.async_read_some(m_buffer.prepare(piece), [self](error_code ec, std::size_t n) {
            ++self->m_idleRound;
            self->m_idle.cancel();
            if (ec) {
                self->clientEnded();
                return;
            }
            self->m_buffer.commit(n);
            self->heard();
            self->readHeaderNow();
        });
    }

    // The idle time-out, from now: a connection between requests whose replies are all taken.
    void startIdle() {
        m_idle.expires_after(m_limits.idleTimeout);
        m_idle.async_wait([self = shared_from_this(), round = m_idleRound](error_code ec) {
            if (ec || self->m_closed || round != self->m_idleRound)
                return;
            logBoundOnce(Bound::Idle, QStringLiteral("HTTP connection idle too long: closed"));
            self->shut(Close::Reset);
        });
    }

    void readHeaderNow() {
        m_phase = Phase::Waiting;
        m_stream.expires_after(m_limits.headerTimeout);
        m_parser->eager(false);
        m_headerScanned = 0;
        m_headerLines = 0;
        parseHeader();
    }

    // The parser is given the header only once it is whole (it would make each field as it
    // comes, in memory a closed connection leaves to the heap), or at a line that ends without a
    // carriage return, which it refuses. Until then the header stays in the buffer, whose size
    // bounds it (and later the trailers), and is looked at there: its lines counted, and folded
    // lines, which the parser would join without a word, refused.
    void parseHeader() {
        const std::string_view data(static_cast<const char*>(m_buffer.data().data()),
                                    m_buffer.size());
        // Only what came since the last look is searched (and the three bytes before it, where
        // the blank line may have begun), so a header that trickles in costs its length once.
        const std::size_t from = m_headerScanned > 3 ? m_headerScanned - 3 : 0;
        const std::size_t end = data.find("\r\n\r\n", from);
        // The lines of the header: counted as they come, exactly once it is whole. Past the
        // bound of fields (and the request line) it is refused before the parser makes them.
        bool bareLineFeed = false;
        if (end == std::string_view::npos) {
            for (std::size_t at = data.find('\n', m_headerScanned); at != std::string_view::npos;
                 at = data.find('\n', at + 1)) {
                ++m_headerLines;
                bareLineFeed = bareLineFeed || at == 0 || data[at - 1] != '\r';
            }
        } else {
            m_headerLines = std::size_t(std::count(data.begin(), data.begin() + end + 2, '\n'));
        }
        // A carriage return must end a line: one followed by anything else would leave the
        // parser waiting for a line end that never comes until the header's deadline.
        const std::size_t headerEnd = end == std::string_view::npos ? data.size() : end + 2;
        for (std::size_t at = data.find('\r', m_headerScanned > 0 ? m_headerScanned - 1 : 0);
             at != std::string_view::npos && at + 1 < headerEnd; at = data.find('\r', at + 1)) {
            if (data[at + 1] != '\n') {
                refuseMalformed();
                return;
            }
        }
        m_headerScanned = data.size();
        if (m_headerLines > m_limits.maxHeaderFields + 1) {
            refuseTooManyFields();
            return;
        }
        if (end != std::string_view::npos && end + 4 > m_limits.maxHeaderBytes) {
            onHeader(http::error::header_limit);
            return;
        }
        if (end != std::string_view::npos && foldsALine(data.substr(0, end + 2))) {
            refuseMalformed();
            return;
        }
        if (end != std::string_view::npos || bareLineFeed) {
            error_code ec;
            const std::size_t used = m_parser->put(m_buffer.data(), ec);
            m_buffer.consume(used);
            m_headerScanned -= std::min(used, m_headerScanned);
            if (ec != http::error::need_more) {
                onHeader(ec);
                return;
            }
        }
        const std::size_t room = m_buffer.max_size() - m_buffer.size();
        if (room == 0) {
            onHeader(http::error::header_limit);
            return;
        }
        m_stream.async_read_some(
            m_buffer.prepare(std::min<std::size_t>(room, 65536)),
            [self = shared_from_this()](error_code ec, std::size_t n) {
                if (ec) {
                    // The client went away, or its header did not come in time.
                    self->onHeader(ec == beast::error::timeout ? ec : http::error::end_of_stream);
                    return;
                }
                self->m_buffer.commit(n);
                self->parseHeader();
            });
    }

    void refuseTooManyFields() {
        logBoundOnce(Bound::Fields, QStringLiteral("HTTP request header with more than %1 fields: "
                                                   "431 and closed")
                                        .arg(m_limits.maxHeaderFields));
        refuse(431, "REQUEST HEADER FIELDS TOO LARGE");
    }

    void refuseMalformed() {
        logBoundOnce(Bound::Malformed,
                     QStringLiteral("HTTP request malformed (a folded header line, a carriage "
                                    "return that ends no line, a Transfer-Encoding not ending in "
                                    "chunked, a bad chunk): 400 and closed"));
        refuse(400, "BAD REQUEST");
    }

    // A body in a transfer coding besides chunked (gzip, say) would reach the handler still coded.
    void refuseCoding() {
        logBoundOnce(Bound::Coding,
                     QStringLiteral("HTTP request body in a transfer coding other than chunked: "
                                    "501 and closed"));
        refuse(501, "NOT IMPLEMENTED");
    }

    void refuseHeaderTooLarge() {
        logBoundOnce(Bound::Header, QStringLiteral("HTTP request header or trailers larger than %1 "
                                                   "bytes: 431 and closed")
                                        .arg(m_limits.maxHeaderBytes));
        refuse(431, "REQUEST HEADER FIELDS TOO LARGE");
    }

    void onHeader(error_code ec) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            refuseHeaderTooLarge();
            return;
        }
        if (ec == beast::error::timeout) {
            logBoundOnce(Bound::HeaderTime,
                         QStringLiteral("HTTP request header not complete within %1 ms: closed")
                             .arg(m_limits.headerTimeout.count()));
            shut(Close::Reset);
            return;
        }
        if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
            (ec && &ec.category() != &error_code(http::error::header_limit).category())) {
            clientEnded(); // the client went away
            return;
        }
        if (ec) { // a malformed request
            refuseMalformed();
            return;
        }
        const auto& message = m_parser->get();
        // A coding the parser does not end with chunked leaves it reading no body at all.
        if (!m_parser->chunked() && message.find(http::field::transfer_encoding) != message.end()) {
            refuseMalformed();
            return;
        }
        if (m_parser->chunked() && !onlyChunked(message)) {
            refuseCoding();
            return;
        }
        // One Host names the server; HTTP/1.0 may leave it out.
        const auto hosts = message.equal_range(http::field::host);
        const auto hostCount = std::distance(hosts.first, hosts.second);
        if (hostCount > 1 || (hostCount == 0 && message.version() >= 11)) {
            logBoundOnce(Bound::Host,
                         QStringLiteral("HTTP/1.1 request without a Host field, or a request with "
                                        "two: 400 and closed"));
            refuse(400, "BAD REQUEST");
            return;
        }
        heard();
        m_requestStart = now();
        m_heardOnce = true;
        m_phase = Phase::Busy;
        m_request = std::make_shared<HttpRequest>(head());
        m_route = m_server.routeOf(*m_request);
        m_rank = m_server.rankOf(m_route);
        if (!m_server.placeHeard(*this, m_route)) {
            shut();
            return;
        }
        if (m_parser->is_done()) {
            dispatch();
            return;
        }
        m_bodyBuffered = m_buffer.size() > 0; // what follows the header is the body's
        m_bodyInvited = false;
        m_phase = Phase::Body;
        m_bodyHeard = now();
        m_allowed = allowedBody();
        const boost::optional<std::uint64_t> declared = m_parser->content_length();
        if (declared && *declared > m_allowed) {
            refuseTooLarge();
            return;
        }
        if (declared) {
            if (!reserve(0, std::size_t(*declared)))
                return;
            m_body.resize(int(*declared));
        }
        m_bodyStart = std::chrono::steady_clock::now();
        m_bodyBegan = now();
        m_bodyBytes = 0;
        // A client that waits for leave to send its body gets it now that the body is admitted.
        if (beast::iequals(message[http::field::expect], "100-continue")) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            m_stream.expires_after(m_limits.idleTimeout);
            // Its client sends once the leave has reached it: on its way from the moment the
            // leave is sent, as the client may have it before this thread learns that the write
            // is done (a newcomer admitted meanwhile took it for a body that never comes).
            m_bodyHeard = now();
            m_bodyInvited = true;
            asio::async_write(m_stream, asio::buffer(kContinue, sizeof kContinue - 1),
                              [self = shared_from_this()](error_code ec, std::size_t n) {
                                  self->m_sent += n;
                                  if (ec) {
                                      self->shut(ec == beast::error::timeout ? Close::Reset
                                                                             : Close::Graceful);
                                      return;
                                  }
                                  self->m_bodyHeard = now();
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    // The request as far as its header goes: method, target, version and fields, no body.
    HttpRequest head() const {
        HttpRequest request;
        const auto& message = m_parser->get();
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.version = message.version();
        for (const auto& field : message)
            request.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
        request.peer = m_peer;
        return request;
    }

    // The largest body this request may send: a small one always, more as its route says.
    std::uint64_t allowedBody() const {
        return std::min(std::max(m_route.maxBody, m_limits.smallBodyBytes), m_limits.maxBodyBytes);
    }

    // Reserves what a body buffer growing from size from to size to adds to the bodies in
    // flight: nothing while it is small.
    bool reserve(std::size_t from, std::size_t to) {
        const auto counted = [this](std::size_t size) {
            return size > m_limits.smallBodyBytes ? std::uint64_t(size) : std::uint64_t(0);
        };
        const std::uint64_t bytes = counted(to) - counted(from);
        if (bytes == 0)
            return true;
        if (!m_server.reserveBody(m_rank, bytes)) {
            logBoundOnce(Bound::BodiesInFlight,
                         QStringLiteral("HTTP bodies in flight would pass their share of %1 "
                                        "bytes: 503 and closed")
                             .arg(m_limits.maxBodiesInFlight));
            refuse(503, "SERVICE UNAVAILABLE");
            return false;
        }
        m_reserved += bytes;
        m_reservedRank = m_rank;
        return true;
    }

    void refuseTooLarge() {
        logBoundOnce(Bound::Body, QStringLiteral("HTTP request body larger than its route and "
                                                 "session take (%1 bytes for any, %2 at most): "
                                                 "413 and closed")
                                      .arg(m_limits.smallBodyBytes)
                                      .arg(m_limits.maxBodyBytes));
        refuse(413, "REQUEST ENTITY TOO LARGE");
    }

    // The time by which the body's next byte must have come to keep the minimum rate.
    std::chrono::steady_clock::time_point rateDeadline() const {
        const auto step = std::chrono::steady_clock::now() + m_limits.idleTimeout;
        if (m_limits.minBodyRate == 0)
            return step;
        const auto due = m_bodyStart + m_limits.bodyGrace +
                         std::chrono::microseconds((m_filled + 1) * 1000000 / m_limits.minBodyRate);
        return std::min(step, due);
    }

    void readBody() {
        if (std::size_t(m_body.size()) == m_filled) {
            // A chunked body: grow the buffer, within the bound and the bodies in flight.
            if (m_filled > m_allowed) {
                refuseTooLarge();
                return;
            }
            const std::size_t grown = std::size_t(std::min<std::uint64_t>(
                std::max(m_filled * 2, m_filled + kBodyStep), m_allowed + 1));
            if (!reserve(m_filled, grown))
                return;
            m_body.resize(int(grown));
        }
        auto& body = m_parser->get().body();
        body.data = m_body.data() + m_filled;
        body.size = std::size_t(m_body.size()) - m_filled;
        body.more = true;
        m_room = body.size;
        m_stream.expires_at(rateDeadline());
        http::async_read_some(
            m_stream, m_buffer, *m_parser,
            [self = shared_from_this()](error_code ec, std::size_t) { self->onBody(ec); });
    }

    void onBody(error_code ec) {
        const std::size_t got = m_room - m_parser->get().body().size;
        m_filled += got;
        m_bodyBytes = m_filled;
        if (got > 0) {
            heard();
            m_bodyHeard = now();
        }
        if (ec == http::error::need_buffer)
            ec = {};
        if (ec == http::error::buffer_overflow) { // trailers or a chunk line past the bound
            refuseHeaderTooLarge();
            return;
        }
        if (ec == beast::error::timeout) {
            logBoundOnce(Bound::BodyRate,
                         QStringLiteral("HTTP request body slower than %1 bytes a second, or "
                                        "silent for %2 ms: closed")
                             .arg(m_limits.minBodyRate)
                             .arg(m_limits.idleTimeout.count()));
            shut(Close::Reset);
            return;
        }
        if (ec && &ec.category() == &error_code(http::error::bad_chunk).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
            refuseMalformed();
            return;
        }
        if (ec) {
            shut(); // a body that stops short: the client is gone
            return;
        }
        if (m_parser->is_done() && m_filled > m_allowed) {
            refuseTooLarge();
            return;
        }
        if (m_parser->is_done()) {
            m_body.resize(int(m_filled));
            dispatch();
            return;
        }
        readBody();
    }

    void dispatch() {
        m_stream.expires_never();
        heard(); // a complete request: its answer in the making is progress
        m_phase = Phase::Busy;
        m_request->body = std::move(m_body);
        m_body = QByteArray();
        m_keepAlive = m_parser->keep_alive();
        releaseKeptPlace();
        m_place = std::move(m_route.place);
        m_keepsPlace = m_place && m_place->keep();
        if (m_route.hold.count() > 0) {
            // Held on a timer: the connection may be closed meanwhile (shut cancels it). A
            // header whose read completed as its connection was closed (displaced at the cap)
            // arms none: its timer would outlive the connection, and close() would wait for it.
            if (m_closed)
                return;
            m_phase = Phase::Held;
            m_hold.expires_after(m_route.hold);
            // Once its turn comes it is being answered; a kept place holds until its reply is
            // written, so that a guest whose login waited its turn is not the longest silent
            // one once the turn comes.
            m_hold.async_wait([self = shared_from_this()](error_code ec) {
                if (ec || self->m_closed)
                    return;
                self->heard();
                self->m_phase = Phase::Busy;
                self->handOver();
            });
            return;
        }
        handOver();
    }

    // The request to its lane.
    void handOver() {
        auto request = std::move(m_request);
        auto route = std::make_shared<HttpRoute>(std::move(m_route));
        m_route = HttpRoute();
        if (route->lane == HttpLane::Io) {
            HttpReply reply = HttpServer::Impl::answer(*route, *request);
            request->body = QByteArray();
            replyReady(std::move(reply));
            return;
        }
        const bool slow = route->lane == HttpLane::Slow;
        if (slow && !m_server.queueSlow()) {
            replyReady(HttpServer::Impl::slowRefusal(*route, *request));
            return;
        }
        auto self = shared_from_this();
        auto& pool = slow ? m_server.slowWorkers : m_server.workers;
        asio::post(pool, [self, request, route, slow] {
            const bool carriedOut = self->m_displaced && changesSomething(*request);
            if (slow) {
                --self->m_server.slowWaiting;
                // Nobody waits for the answer: its work (a site script) is not started.
                if (self->clientHungUp() && !carriedOut) {
                    asio::post(self->m_stream.get_executor(), [self] { self->clientEnded(); });
                    return;
                }
            }
            auto reply = std::make_shared<HttpReply>();
            if (!self->m_closed || carriedOut)
                *reply = HttpServer::Impl::answer(*route, *request);
            request->body = QByteArray();
            asio::post(self->m_stream.get_executor(),
                       [self, reply] { self->replyReady(std::move(*reply)); });
        });
    }

    // Whether the client has closed its side of the connection (or it failed): what it sent is
    // read up to its end. From a pool thread while no I/O step of the connection runs; the lock
    // keeps shut() from closing the socket meanwhile.
    bool clientHungUp() {
        std::lock_guard<std::mutex> lock(m_closeLock);
        if (m_closed)
            return true;
        char byte;
        const ssize_t n =
            ::recv(m_stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    void replyReady(HttpReply&& reply) {
        m_server.releaseBody(m_reservedRank, m_reserved);
        m_reserved = 0;
        writeReply(std::move(reply), false);
    }

    void refuse(unsigned status, const char* text) {
        m_phase = Phase::Closing;
        m_keepAlive = false;
        writeReply(HttpReply{status, kText, text, {}}, true);
    }

    void writeReply(HttpReply&& reply, bool linger) {
        if (m_closed)
            return;
        // A header refused before its request line was read has no version yet.
        const unsigned version =
            m_parser && m_parser->get().version() >= 10 ? m_parser->get().version() : 11;
        if (reply.file.is_open()) {
            auto message = std::make_shared<http::response<http::file_body>>(
                http::status(reply.status), version);
            message->body() = std::move(reply.file);
            send(message, reply.contentType, reply.fields, linger);
        } else {
            auto message = std::make_shared<http::response<http::string_body>>(
                http::status(reply.status), version);
            message->body() = std::move(reply.body);
            send(message, reply.contentType, reply.fields, linger);
        }
    }

    template <class Body>
    void send(std::shared_ptr<http::response<Body>> message, const std::string& contentType,
              const std::vector<std::pair<std::string, std::string>>& fields, bool linger) {
        if (!contentType.empty())
            message->set(http::field::content_type, contentType);
        for (const auto& [name, value] : fields)
            message->set(name, value);
        message->keep_alive(m_keepAlive && !linger);
        message->prepare_payload();
        if (!linger)
            m_phase = Phase::Replying;
        m_writing = true;
        // Ours until it is handed to the kernel: its body's bytes, and at least one until the
        // last step is done.
        m_unwritten = std::max<std::uint64_t>(message->payload_size().value_or(0), 1);
        // A reply that follows one still in progress (its bytes in the kernel) is judged with it,
        // from its start: asking again earns a reader no new grace for what it has not taken.
        if (!m_watching) {
            m_replyHeard = now();
            m_replyStart = m_lastTaken = m_lastLook = std::chrono::steady_clock::now();
            m_takes.clear();
        }
        m_stream.expires_never(); // the reader's watch bounds the reply
        watchReader();
        auto serializer = std::make_shared<http::response_serializer<Body>>(*message);
        writeSome(message, serializer, linger);
    }

    // The reply in steps; how long a step waits is up to the kernel (until a large part of its
    // send queue has drained), so the reader is judged by its watch, never by a step.
    template <class Body>
    void writeSome(std::shared_ptr<http::response<Body>> message,
                   std::shared_ptr<http::response_serializer<Body>> serializer, bool linger) {
        http::async_write_some(
            m_stream, *serializer,
            [self = shared_from_this(), message, serializer, linger](error_code ec, std::size_t n) {
                self->m_sent += n;
                if (ec) {
                    self->shut();
                    return;
                }
                const std::uint64_t unwritten = self->m_unwritten.load();
                self->m_unwritten = serializer->is_done()
                                        ? 0
                                        : unwritten - std::min<std::uint64_t>(n, unwritten - 1);
                if (!serializer->is_done()) {
                    self->writeSome(message, serializer, linger);
                    return;
                }
                self->replied(message->keep_alive(), linger);
            });
    }

    // The reply's last byte is in the kernel: the reply is in progress until its reader has
    // taken what the kernel holds of it (the watch goes on meanwhile).
    void replied(bool keepAlive, bool linger) {
        releaseKeptPlace();
        m_writing = false;
        m_unsent = unsent(); // before the phase says the connection is between requests
        if (keepAlive) {
            if (m_unsent == 0)
                endWatch();
            readHeader(false); // the next request may already wait in the buffer
            return;
        }
        error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (!linger) {
            // Closed once its reader has taken it (the end of the stream with it), so that the
            // kernel is left nothing to send.
            m_draining = true;
            if (m_unsent == 0)
                shut();
            return;
        }
        // A refusal: what the client still sends is read and dropped, so that the refusal and
        // the replies before it are not lost to a reset; closed once they are taken.
        m_phase = Phase::Closing;
        m_lingering = true;
        m_lingerEnd = std::chrono::steady_clock::now() + kLingerTime;
        m_stream.expires_never();
        m_discard = std::make_unique<char[]>(kDiscardSize);
        discard();
    }

    // The client has ended its side of the connection, or it failed: closed once the replies in
    // progress are taken (the watch closes it), at once when there are none. Not while a reply is
    // being written.
    void clientEnded() {
        if (m_closed)
            return;
        if (!m_watching) {
            shut();
            return;
        }
        error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        m_draining = true;
    }

    // The bytes handed to the socket that its reader has not taken yet (not acknowledged).
    std::uint64_t unsent() {
        int bytes = 0;
        if (::ioctl(m_stream.socket().native_handle(), SIOCOUTQ, &bytes) != 0 || bytes < 0)
            return 0;
        return std::uint64_t(bytes);
    }

    // Whether the connection has failed (its client reset it).
    bool failed() {
        int error = 0;
        socklen_t size = sizeof error;
        return ::getsockopt(m_stream.socket().native_handle(), SOL_SOCKET, SO_ERROR, &error,
                            &size) != 0 ||
               error != 0;
    }

    // Looks at what the reader takes every kReaderCheck while a reply is in progress: being
    // written, in the kernel's send queue, or a refusal lingering. A timer, so a connection
    // whose reader is slow costs a look now and then.
    void watchReader() {
        if (m_watching)
            return;
        m_watching = true;
        lookLater();
    }
    void lookLater() {
        m_watch.expires_after(kReaderCheck);
        m_watch.async_wait([self = shared_from_this(), round = m_watchRound](error_code ec) {
            if (!ec && !self->m_closed && round == self->m_watchRound)
                self->checkReader();
        });
    }
    // Every reply taken: nothing in progress any more.
    void endWatch() {
        m_watching = false;
        m_unsent = 0;
        ++m_watchRound;
        m_watch.cancel();
    }

    void checkReader() {
        const std::uint64_t left = unsent();
        m_unsent = left;
        const std::uint64_t taken = m_sent - std::min(left, m_sent);
        const auto at = std::chrono::steady_clock::now();
        if (taken > m_taken) {
            m_taken = taken;
            m_lastTaken = at;
            heard();
            m_replyHeard = now();
            // What a reader took during the grace is no credit for later.
            if (at - m_replyStart >= m_limits.replyGrace)
                pace::takeNoted(m_takes, {at, taken}, m_pace);
        }
        // Taken whole, or its client gone (no step is pending to see that).
        const bool over = left == 0 || failed();
        if (m_draining && over) {
            shut();
            return;
        }
        if (m_lingering && over && (at >= m_lingerEnd || !m_discard)) {
            shut();
            return;
        }
        if (!m_writing && !m_draining && !m_lingering && left == 0) {
            endWatch();
            if (m_phase == Phase::Idle)
                startIdle(); // between requests from now on
            return;
        }
        // A reader that has taken all it was given waits for the server: it is judged only while
        // bytes wait for it, and its record begins again.
        if (left == 0) {
            m_lastTaken = at;
            m_takes.clear();
        }
        // A look that comes late (this thread held up, and the reader perhaps too) leaves the
        // judgement to the next one, so that a pause of the server is not taken for a slow
        // reader; the next one judges, late or not.
        const bool skip = at - m_lastLook > 2 * kReaderCheck && !m_skipped;
        m_lastLook = at;
        m_skipped = skip;
        if (!skip && pace::tooSlow(m_takes, m_lastTaken, at, m_pace)) {
            ++m_server.slowReaders;
            logBoundOnce(Bound::SlowReader,
                         QStringLiteral("HTTP reply not taken by its reader: nothing for %1 ms, "
                                        "or slower than %2 bytes a second: closed")
                             .arg(m_limits.sendTimeout.count())
                             .arg(m_limits.minReplyRate));
            shut(Close::Reset);
            return;
        }
        lookLater();
    }

    // Reads and drops what the client sends after a refusal, up to kLingerBytes or its end; the
    // watch ends the linger.
    void discard() {
        m_stream.async_read_some(asio::buffer(m_discard.get(), kDiscardSize),
                                 [self = shared_from_this()](error_code ec, std::size_t n) {
                                     self->m_discarded += n;
                                     if (ec && ec != asio::error::eof) {
                                         self->shut(); // closed, or failed
                                         return;
                                     }
                                     if (ec || self->m_discarded > kLingerBytes) {
                                         self->m_discard.reset(); // nothing more is read
                                         return;
                                     }
                                     self->discard();
                                 });
    }

    static constexpr std::size_t kDiscardSize = 16 * 1024;
    HttpServer::Impl& m_server;
    const HttpLimits& m_limits;
    beast::tcp_stream m_stream;
    HeaderBuffer m_buffer;
    std::optional<http::request_parser<http::buffer_body>> m_parser;
    QByteArray m_body;
    std::size_t m_filled = 0;
    std::size_t m_room = 0;
    std::uint64_t m_reserved = 0;    // body bytes counted in the server's bodies in flight
    std::uint64_t m_allowed = 0;     // the largest body this request may send
    std::size_t m_headerScanned = 0; // bytes of the buffer searched for the header's end
    std::chrono::steady_clock::time_point m_bodyStart;
    bool m_keepAlive = false;
    std::unique_ptr<char[]> m_discard;
    std::size_t m_discarded = 0;
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_displaced{false}; // closed to give a newcomer its place
    std::mutex m_closeLock;               // held while the socket is closed (clientHungUp)
    asio::steady_timer m_hold;            // an answer held back by its route
    asio::steady_timer m_watch;           // what the reply's reader takes
    std::string m_peer;
    std::string m_owner;                    // under the server's mutex
    bool m_overCap = false;                 // under the server's mutex
    std::shared_ptr<HttpRequest> m_request; // the request being read, its head complete
    HttpRoute m_route;                      // and its route
    std::size_t m_headerLines = 0;          // lines of the header counted so far
    int m_reservedRank = 0;                 // the rank m_reserved is counted in
    std::atomic<int> m_rank{0};             // of the last request's route
    std::atomic<Phase> m_phase{Phase::Waiting};
    // A complete request whose route keeps its place (a login) until its reply is written whole.
    std::atomic<bool> m_keepsPlace{false};
    std::shared_ptr<KeptPlace> m_place; // the place it keeps, given back when it is written
    std::atomic<admission::Time> m_heard{now()};
    std::atomic<admission::Time> m_bodyHeard{now()};    // the last byte of the body, or its head
    std::atomic<admission::Time> m_replyHeard{now()};   // the reader's last byte, or its start
    std::atomic<admission::Time> m_requestStart{now()}; // its header read
    std::atomic<bool> m_heardOnce{false};               // a header of it read
    std::atomic<admission::Time> m_bodyBegan{now()};    // the body admitted
    std::atomic<bool> m_bodyBuffered{false};            // some of the body came with its header
    std::atomic<bool> m_bodyInvited{false};             // a 100 Continue asked for it
    std::atomic<std::uint64_t> m_bodyBytes{0};          // of it come so far
    std::atomic<std::uint64_t> m_unwritten{0};          // of the reply, not handed to the kernel
    // What the reader takes, on the I/O thread: bytes handed to the socket since the connection
    // began, and of them taken by the reader when last looked at.
    std::uint64_t m_sent = 0;
    std::uint64_t m_taken = 0;
    // The bytes the kernel held of the replies at the last look (0 once all are taken); written
    // on the I/O thread, read by unsentBytes() from any.
    std::atomic<std::uint64_t> m_unsent{0};
    // The replies in progress since the first of them began (none taken whole in between).
    std::chrono::steady_clock::time_point m_replyStart;
    std::chrono::steady_clock::time_point m_lastTaken; // the reader's last byte, or the start
    std::chrono::steady_clock::time_point m_lastLook;  // the watch's last look, or the start
    // The reader's takes after the grace, and the bounds they are judged by (ReaderPace.h).
    pace::Takes m_takes;
    const pace::Limits m_pace = paceOf(m_limits);
    bool m_skipped = false;    // the last look came late and judged nothing
    bool m_watching = false;   // a reply in progress, its watch running
    unsigned m_watchRound = 0; // a new number ends the watch's pending look
    bool m_writing = false;    // a reply being handed to the socket
    bool m_draining = false;   // the send side shut: closed once the replies are taken
    bool m_lingering = false;  // a refusal written: closed once taken and the linger is over
    std::chrono::steady_clock::time_point m_lingerEnd;
    asio::steady_timer m_idle; // between requests, once every reply is taken
    unsigned m_idleRound = 0;  // a new number ends the idle time-out's wait
};

} // namespace

void HttpServer::Impl::accept() {
    asio::io_context& loop = loops[nextLoop++ % loops.size()]->context;
    acceptor.async_accept(loop, [this](error_code ec, tcp::socket socket) {
        if (!acceptor.is_open())
            return;
        if (ec == asio::error::operation_aborted)
            return;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec.value() == ENFILE) {
            logBoundOnce(Bound::Accept,
                         QStringLiteral("HTTP connection not accepted: %1; trying again")
                             .arg(QString::fromStdString(ec.message())));
            acceptRetry.expires_after(kAcceptPause);
            acceptRetry.async_wait([this](error_code waited) {
                if (!waited)
                    accept();
            });
            return;
        }
        if (!ec)
            admit(std::move(socket));
        accept();
    });
}

std::vector<admission::Standing> HttpServer::Impl::standings(Session& newcomer,
                                                             const admission::Newcomer& heard,
                                                             std::vector<Session*>& open) {
    const admission::Time at = now();
    // Places by session (signed in), and by address of each kind: a newcomer counts with the
    // connections of its kind (a guest until its header shows otherwise).
    std::map<std::string, std::size_t> ofSession, signedInOf, guestsOf;
    const bool newcomerSignedIn = heard.heard && heard.role > 0;
    if (newcomerSignedIn) {
        ++ofSession[newcomer.owner()];
        ++signedInOf[newcomer.peer()];
    } else {
        ++guestsOf[newcomer.peer()];
    }
    std::vector<admission::Standing> all;
    for (const auto& entry : sessions) {
        Session* session = entry.first;
        if (session == &newcomer)
            continue;
        open.push_back(session);
        all.push_back(session->standing(at));
        all.back().sameAddress = session->peer() == newcomer.peer();
        if (all.back().role > 0) {
            ++ofSession[session->owner()];
            ++signedInOf[session->peer()];
        } else if (all.back().activity != admission::Activity::Closing) {
            ++guestsOf[session->peer()];
        }
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].role > 0) {
            all[i].sessionPlaces = ofSession[open[i]->owner()];
            all[i].addressPlaces = signedInOf[open[i]->peer()];
        } else {
            all[i].addressPlaces = guestsOf[open[i]->peer()];
        }
    }
    return all;
}

admission::Shares HttpServer::Impl::placeShares() const {
    admission::Shares shares;
    shares.perSession = limits.maxPlacesPerSession;
    shares.perAddress = limits.maxPlacesPerAddress;
    shares.guestsPerAddress = limits.maxGuestsPerAddress;
    shares.topRole = ranks() - 1;
    return shares;
}

std::shared_ptr<Session> HttpServer::Impl::apply(const admission::Choice& choice,
                                                 const std::vector<Session*>& open,
                                                 Session& newcomer) {
    if (choice.verdict != admission::Verdict::Displace)
        return nullptr;
    Session* chosen = open[choice.displaced];
    if (choice.moves) {
        setSpare(newcomer, false);
        setSpare(*chosen, true);
        return nullptr;
    }
    const bool spare = chosen->overCap();
    setSpare(*chosen, false);
    auto victim = sessions[chosen].lock();
    sessions.erase(chosen);
    setSpare(newcomer, spare);
    return victim;
}

void HttpServer::Impl::setSpare(Session& session, bool spare) {
    if (session.overCap() == spare)
        return;
    session.overCap() = spare;
    if (spare)
        ++spareHeld;
    else
        --spareHeld;
}

void HttpServer::Impl::forget(Session* session) {
    std::lock_guard<std::mutex> lock(mutex);
    if (sessions.erase(session) > 0)
        setSpare(*session, false);
}

void HttpServer::Impl::logChoice(const admission::Choice& choice) {
    using admission::Verdict;
    if (choice.verdict == Verdict::Displace && choice.moves)
        return;
    if (choice.verdict == Verdict::Displace) {
        ++evicted;
        if (choice.ownAddress)
            logBoundOnce(Bound::PerAddress,
                         QStringLiteral("HTTP guest connections from one address at %1: its "
                                        "lowest gives its place to the new one")
                             .arg(limits.maxGuestsPerAddress));
        else
            logBoundOnce(Bound::Connections,
                         QStringLiteral("HTTP connections at %1: a connection gives its place "
                                        "to a new one (guests' and those of a session past its "
                                        "share of %2 first)")
                             .arg(limits.maxConnections)
                             .arg(limits.maxPlacesPerSession));
    } else if (choice.verdict == Verdict::Refuse) {
        ++refused;
        logBoundOnce(Bound::Refused,
                     choice.ownAddress
                         ? QStringLiteral("HTTP guest connections from one address at %1, none "
                                          "of them a new guest may take the place of: it is "
                                          "closed")
                               .arg(limits.maxGuestsPerAddress)
                         : QStringLiteral("HTTP connections at %1, none a new one may take the "
                                          "place of: it is closed")
                               .arg(limits.maxConnections));
    }
}

void HttpServer::Impl::admit(tcp::socket socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(*this, std::move(socket));
    std::shared_ptr<Session> victim;
    std::optional<admission::Choice> choice; // none: a free place
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return;
        if (placeFree()) {
            sessions[session.get()] = session;
        } else {
            // The newcomer has sent nothing yet: it may be anyone (Admission.h).
            admission::Newcomer newcomer;
            newcomer.spare = spareHeld < limits.spareConnections;
            std::vector<Session*> open;
            const auto standing = standings(*session, newcomer, open);
            choice = admission::choose(newcomer, standing, placeShares());
            if (choice->verdict != admission::Verdict::Refuse)
                sessions[session.get()] = session;
            victim = apply(*choice, open, *session);
            if (choice->verdict == admission::Verdict::OverCap)
                setSpare(*session, true);
        }
    }
    if (choice)
        logChoice(*choice);
    if (choice && choice->verdict == admission::Verdict::Refuse) {
        session->stop();
        return;
    }
    if (victim)
        victim->displace();
    session->start();
}

bool HttpServer::Impl::placeHeard(Session& session, const HttpRoute& route) {
    std::shared_ptr<Session> victim;
    admission::Choice choice;
    {
        std::lock_guard<std::mutex> lock(mutex);
        session.owner() = rankOf(route) > 0 ? route.session : std::string();
        if (!session.overCap())
            return true;
        if (placeFree()) {
            setSpare(session, false); // a place came free meanwhile
            return true;
        }
        admission::Newcomer newcomer;
        newcomer.heard = true;
        newcomer.role = rankOf(route);
        // A login the throttle keeps a place for waits for its check over the cap (the
        // throttle's bound is the bound of such waits).
        newcomer.keepsPlace = route.place && route.place->keep();
        std::vector<Session*> open;
        const auto standing = standings(session, newcomer, open);
        newcomer.sessionPlaces = 1;
        for (Session* other : open) {
            if (newcomer.role > 0 && other->owner() == session.owner() && other->rank() > 0)
                ++newcomer.sessionPlaces;
        }
        choice = admission::choose(newcomer, standing, placeShares());
        victim = apply(choice, open, session);
        if (choice.verdict == admission::Verdict::Refuse) {
            setSpare(session, false);
            sessions.erase(&session);
        }
    }
    logChoice(choice);
    if (victim)
        victim->displace();
    return choice.verdict != admission::Verdict::Refuse;
}

HttpServer::HttpServer(Router route, HttpLimits limits)
    : m_impl(std::make_unique<Impl>(std::move(route), limits)) {}

HttpServer::HttpServer(Responder respond, HttpLimits limits)
    : HttpServer(
          [respond = std::move(respond), maxBody = limits.maxBodyBytes](const HttpRequest&) {
              HttpRoute route;
              route.maxBody = maxBody;
              route.answer = respond;
              return route;
          },
          limits) {}

HttpServer::~HttpServer() {
    close();
}

void HttpServer::listen(const std::string& host, std::uint16_t port) {
    Impl& impl = *m_impl;
    tcp::resolver resolver(impl.loops.front()->context);
    const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive);
    const tcp::endpoint endpoint = found.begin()->endpoint();
    impl.acceptor.open(endpoint.protocol());
    impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl.acceptor.bind(endpoint);
    impl.acceptor.listen(asio::socket_base::max_listen_connections);
    asio::post(impl.acceptor.get_executor(), [&impl] { impl.accept(); });
    for (const auto& loop : impl.loops) {
        loop->thread = std::thread([context = &loop->context] {
            for (;;) {
                try {
                    context->run();
                    return;
                } catch (const std::exception& e) {
                    logMessage(QStringLiteral("Error: HTTP I/O thread: %1").arg(e.what()), 0);
                }
            }
        });
    }
}

std::uint16_t HttpServer::port() const {
    error_code ec;
    return m_impl->acceptor.local_endpoint(ec).port();
}

void HttpServer::close() {
    Impl& impl = *m_impl;
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        if (impl.closed)
            return;
        impl.closed = true;
        for (const auto& entry : impl.sessions) {
            if (auto session = entry.second.lock())
                open.push_back(std::move(session));
        }
    }
    asio::post(impl.acceptor.get_executor(), [&impl] {
        error_code ignored;
        impl.acceptor.close(ignored);
        impl.acceptRetry.cancel();
    });
    for (const auto& session : open)
        session->stop();
    open.clear();
    // Responders that run finish; those queued see their connection closed and do nothing.
    impl.workers.join();
    impl.slowWorkers.join();
    for (const auto& loop : impl.loops)
        loop->work.reset();
    for (const auto& loop : impl.loops) {
        if (loop->thread.joinable())
            loop->thread.join();
    }
}

std::size_t HttpServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->sessions.size();
}

HttpServer::Counts HttpServer::counts() const {
    Counts counts;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        counts.open = m_impl->sessions.size();
        for (const auto& entry : m_impl->sessions) {
            counts.signedIn += entry.first->rank() > 0 ? 1 : 0;
            counts.held += entry.first->keepsPlace() ? 1 : 0;
            counts.idle += entry.first->phase() == Phase::Idle ? 1 : 0;
        }
    }
    counts.evicted = m_impl->evicted.load();
    counts.refused = m_impl->refused.load();
    counts.slowReaders = m_impl->slowReaders.load();
    return counts;
}

std::uint64_t HttpServer::bodyBytesInFlight() const {
    return m_impl->bodies.load();
}
