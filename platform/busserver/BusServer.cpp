#include "BusServer.h"

#include "ServerLog.h"

#include "zel/rpc/Catalogue.h"

#include <QAbstractEventDispatcher>
#include <QDataStream>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using zel::rpc::ClientInfo;
using zel::rpc::ClientInfoSet;
namespace wire = zel::rpc::wire;

namespace busserver {

namespace {

const QString ClientsConnected = QStringLiteral("clients_connected");
const QString InfoSuffix = QStringLiteral("_info");

// An unfinished message smaller than this is ordinary traffic, not a reason to drop a client.
constexpr qint64 SmallInput = 1024 * 1024;

// The client list goes out at most this often, however fast clients come, go or rename.
constexpr int ClientsIntervalMs = 100;

// Drop reports of all connections together, at most this many a second.
constexpr int DropReportsPerSecond = 20;

// One turn of a connection: at most this many reads, and this many messages handled and values
// queued for receivers together. A value from a quiet client then waits behind at most one such
// share of each busy connection, however many subscribers a flood reaches.
constexpr int ReadsPerTurn = 8;
constexpr int WorkPerTurn = 4096;

// How often the server notes, while it is behind, for every client whether the kernel holds input
// of it: bytes that come later arrived after that moment. Idle (nothing waits and nothing came for
// a whole watch), it does not wake for it: it notes every socket empty as the event loop begins
// to wait, and the first input after counts from its wake-up (BusServer::woken()). A value of a
// client on another host counts as sent when the kernel last held nothing before the value's first
// byte came: up to this much older than it is while the server keeps up, never younger when it
// stalls.
constexpr int WatchMs = 10;
// A client on this host stamps its values on the server's clock, but when it wrote a value into
// its socket is not known to the server (a local socket carries no receive time, and TCP's is that
// of the newest bytes a read takes): the bytes of a read arrived after the kernel last held
// nothing of the connection and before the read. Its stamp is taken up to the read, but never
// later than this after that last moment, so that a value that waited in the socket while the
// server stalled or worked through the client's own backlog counts from before the wait whatever
// its stamp says, while an honest stamp (the watch sees the socket empty every WatchMs) goes on
// as it came. While the server keeps up, the read bounds what a forged stamp gains to the time
// the server takes to wake; this bounds it while the server stalls, and is long enough that a
// loaded machine, which keeps the server from its watch for tens of milliseconds, does not age
// an honest stamp.
constexpr qint64 SameHostLeadNs = 100'000'000;
// A read that takes this much found a backlog: the receive queue was full, or nearly so, and the
// sender's side of the host may hold more behind it (a TCP sender's queue takes megabytes while
// the window is closed). After a stall the server drains the receive queue, sees it empty for a
// moment and would count what the sender's queue then pushes in as new; so the bytes behind a
// backlog count as old as it until the connection stays quiet (Connection::held).
constexpr qint64 BacklogBytes = 64 * 1024;
// What may pass between a wake-up from an idle wait and the server's first look at it besides
// the time the thread waited to run (a handler of another object first, the kernel's own work).
constexpr qint64 WakeSlackNs = 2'000'000;
// Arrival entries kept per connection; past it a read counts as old as the one before it.
constexpr std::size_t MaxArrivals = 64;

// SIGCONTs the process got, ever: a stopped process resumes with one. The kernel hands a signal
// sent to the process to its main thread where that thread can take it, so the handler has run by
// the time the server's thread looks after the wait.
std::atomic<unsigned> g_continued{0};

void onContinued(int) {
    g_continued.fetch_add(1, std::memory_order_relaxed);
}

qint64 monotonicMs() {
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

// The process id of a local peer stands in for the port, so that two local clients of the same
// name stay two members of a set.
int localPeerPid(qintptr fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        return int(cred.pid);
    return -1;
}

ClientInfo tcpPeer(int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
        return ClientInfo();
    const QHostAddress address(reinterpret_cast<const sockaddr*>(&peer));
    quint16 port = 0;
    if (peer.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    else if (peer.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    return ClientInfo(address, port, QString());
}

// Takes member out of the set of topic; a set left empty goes from the map.
template <typename Member>
void removeMember(QHash<QString, QSet<Member*>>& sets, const QString& topic, Member* member) {
    const auto it = sets.find(topic);
    if (it == sets.end())
        return;
    it->remove(member);
    if (it->isEmpty())
        sets.erase(it);
}

} // namespace

BusServer::BusServer(const Limits& limits, QObject* parent)
    : QObject(parent), m_limits(limits), m_tcp(new QTcpServer(this)),
      m_clientsTimer(new QTimer(this)), m_watchTimer(new QTimer(this)) {
    m_clientsTimer->setSingleShot(true);
    m_watchTimer->setTimerType(Qt::PreciseTimer);
    connect(m_watchTimer, &QTimer::timeout, this, &BusServer::watchInput);
    struct sigaction action {};
    action.sa_handler = onContinued;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCONT, &action, nullptr);
    m_schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    connect(m_clientsTimer, &QTimer::timeout, this, [this] {
        sendClientsConnected();
        flushPending();
    });
}

BusServer::~BusServer() {
    for (auto& entry : m_connections) {
        entry.second->closed = true;
        entry.second->socket.reset();
    }
    delete m_tcpListener.notifier;
    delete m_localListener.notifier;
    if (m_localListener.fd >= 0)
        ::close(m_localListener.fd);
    if (m_schedstat >= 0)
        ::close(m_schedstat);
}

bool BusServer::listen(const QHostAddress& address, quint16 port, QString* error) {
    if (!m_tcp->listen(address, port)) {
        if (error)
            *error = m_tcp->errorString();
        return false;
    }
    m_self = ClientInfo(m_tcp->serverAddress(), m_tcp->serverPort(), QStringLiteral("busserver"));
    // QTcpServer tells a lack of descriptors from "try again" only until its first "try again"
    // (its error sticks from then on), after which it would spin on the ready listening socket:
    // the server accepts from its descriptor itself, as on the local socket.
    m_tcp->pauseAccepting();
    m_tcpListener.emptyAt = wire::clockNow();
    watch(m_tcpListener, int(m_tcp->socketDescriptor()), false);
    m_watchTimer->start(WatchMs);
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread()))
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                &BusServer::aboutToBlock);
    QString why;
    if (!openLocal(&why))
        log(0, QStringLiteral("no local socket %1 (%2); clients use TCP")
                   .arg(QString::fromLatin1(wire::localSocketName(m_tcp->serverPort())), why));

    auto* retry = new QTimer(this);
    connect(retry, &QTimer::timeout, this, &BusServer::keepListening);
    retry->start(1000);
    return true;
}

bool BusServer::openLocal(QString* error) {
    const int fd = wire::listenLocal(m_tcp->serverPort(), error);
    if (fd < 0)
        return false;
    m_localListener.emptyAt = wire::clockNow();
    watch(m_localListener, fd, true);
    return true;
}

void BusServer::watch(Listener& listener, int fd, bool local) {
    listener.fd = fd;
    listener.local = local;
    listener.notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(listener.notifier, &QSocketNotifier::activated, this,
            [this, &listener] { accept(listener); });
}

void BusServer::accept(Listener& listener) {
    woken();
    const QString kind = listener.local ? QStringLiteral("local ") : QString();
    for (;;) {
        const qint64 before = wire::clockNow();
        const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                listener.emptyAt = before;
                return;
            }
            // A connection that failed before it was taken; the next one may be fine.
            if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM ||
                error == ENETDOWN || error == ENETUNREACH || error == EHOSTUNREACH ||
                error == EHOSTDOWN || error == ENONET || error == EOPNOTSUPP ||
                error == ENOPROTOOPT)
                continue;
            // Out of descriptors or memory: the ready listening socket would wake the event
            // loop at once again, so it is left alone until keepListening().
            listener.notifier->setEnabled(false);
            if (!listener.blocked)
                log(0, QStringLiteral("cannot accept a %1connection: %2; trying again as "
                                      "connections close and every second")
                           .arg(kind, QString::fromLocal8Bit(strerror(error))));
            listener.blocked = true;
            return;
        }
        ++m_received;
        if (listener.blocked) {
            listener.blocked = false;
            log(0, QStringLiteral("accepting %1connections again").arg(kind));
        }
        if (listener.local) {
            addConnection(
                fd, ClientInfo(QHostAddress(QHostAddress::LocalHost), localPeerPid(fd), QString()),
                listener.emptyAt, true);
        } else {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            addConnection(fd, tcpPeer(fd), listener.emptyAt, false);
        }
    }
}

void BusServer::keepListening() {
    for (Listener* l : {&m_tcpListener, &m_localListener})
        if (l->blocked && l->notifier)
            l->notifier->setEnabled(true);
}

QHostAddress BusServer::address() const {
    return m_tcp->serverAddress();
}
quint16 BusServer::port() const {
    return m_tcp->serverPort();
}

void BusServer::addConnection(int fd, const ClientInfo& info, qint64 madeAfter, bool local) {
    auto owned = std::make_unique<Connection>();
    Connection* c = owned.get();
    c->id = m_nextId++;
    c->socket = std::make_unique<wire::FrameSocket>(fd, this);
    c->info = info;
    c->senderFields = wire::encodeSender(info);
    c->onThisHost = wire::peerOnThisHost(fd);
    c->tcp = !local;
    c->emptyAt = madeAfter;
    m_connections.emplace(c->id, std::move(owned));

    c->socket->onReadable([this, c] { onReadyRead(c); });
    c->socket->onWritten([this, c] {
        writeOut(c);
        account(c);
        flushPending();
    });
    c->socket->onFailed([this, c](const QString&) {
        log(1, QStringLiteral("%1 disconnected").arg(describe(c)));
        removeConnection(c);
        flushPending();
    });

    log(1, QStringLiteral("%1 connected").arg(describe(c)));
    publishClientsConnected();
    flushPending();
}

void BusServer::onReadyRead(Connection* c) {
    // Its next turn is already due; the socket waits until the reader has room again.
    if (c->turnWaiting)
        return;
    handleInput(c);
    flushPending();
}

void BusServer::serveTurns() {
    std::vector<quint64> ids;
    ids.swap(m_turns);
    for (quint64 id : ids) {
        const auto it = m_connections.find(id);
        if (it == m_connections.end())
            continue;
        it->second->turnWaiting = false;
        handleInput(it->second.get());
    }
    flushPending();
}

void BusServer::handleInput(Connection* c) {
    // Reads in large chunks, as many messages at a time as have arrived, for one turn; what is
    // left in the reader waits for the connection's next turn, after the other ready ones.
    const quint64 deliveredBefore = m_deliveries;
    int handled = 0;
    const auto spent = [&] { return handled + int(m_deliveries - deliveredBefore) >= WorkPerTurn; };
    bool drained = false;
    for (int reads = 0; !c->closed; ++reads) {
        for (;;) {
            if (spent()) {
                holdInput(c);
                if (!c->closed && !c->turnWaiting) {
                    c->turnWaiting = true;
                    if (m_turns.empty())
                        QMetaObject::invokeMethod(this, &BusServer::serveTurns,
                                                  Qt::QueuedConnection);
                    m_turns.push_back(c->id);
                }
                return;
            }
            const char* body = nullptr;
            int size = 0;
            const auto result = c->reader.nextBody(body, size);
            if (result == wire::Reader::Result::NeedMore)
                break;
            if (result == wire::Reader::Result::Error) {
                drop(c, c->reader.errorString());
                return;
            }
            c->firstByteAt = arrivalOf(c, size);
            // Values, nearly all of the traffic, pass on without their payload being decoded.
            wire::PublishView publish;
            if (wire::splitPublish(body, size, publish)) {
                onPublish(c, publish);
            } else {
                wire::Message m;
                QString why;
                if (!wire::decodeBody(body, size, m, &why)) {
                    drop(c, why);
                    return;
                }
                handle(c, m);
            }
            ++handled;
            if (c->closed)
                return;
        }
        holdInput(c);
        if (drained || reads == ReadsPerTurn || c->closed)
            return;
        const auto got = readInput(c);
        if (got == wire::FrameSocket::ReadResult::Closed) {
            // What arrived before the end was handled in the turns before.
            log(1, QStringLiteral("%1 disconnected").arg(describe(c)));
            removeConnection(c);
            return;
        }
        drained = got == wire::FrameSocket::ReadResult::Drained;
    }
}

wire::FrameSocket::ReadResult BusServer::readInput(Connection* c) {
    woken();
    // Bytes this read takes arrived after the kernel last held nothing, and no earlier, and
    // before the read; when it holds nothing after the read, bytes that come later arrived after
    // the read began.
    const qint64 since = c->emptyAt;
    const qint64 before = wire::clockNow();
    const qint64 at = c->onThisHost ? qMin(before, since + SameHostLeadNs) : since;
    const qint64 held = c->reader.buffered();
    const auto result = c->socket->read(c->reader);
    const qint64 got = c->reader.buffered() - held;
    if (got > 0) {
        m_received += got;
        c->received += got;
        if (!c->arrivals.empty() &&
            (c->arrivals.back().at == at || c->arrivals.size() >= MaxArrivals))
            c->arrivals.back().end = c->received; // as old as the bytes before, never younger
        else
            c->arrivals.push_back({c->received, at});
    }
    if (got >= BacklogBytes || result == wire::FrameSocket::ReadResult::Data) {
        c->held = true;
        c->quietAt = -1;
    }
    if (result == wire::FrameSocket::ReadResult::Drained && !c->held)
        c->emptyAt = before;
    return result;
}

qint64 BusServer::arrivalOf(Connection* c, int bodySize) {
    const qint64 start = c->received - c->reader.buffered() - wire::HeaderSize - bodySize;
    while (c->arrivals.size() > 1 && c->arrivals.front().end <= start)
        c->arrivals.pop_front();
    return c->arrivals.empty() ? c->emptyAt : c->arrivals.front().at;
}

void BusServer::watchInput() {
    const bool input = pollInput(wire::clockNow());
    bool held = !m_turns.empty();
    for (const auto& entry : m_connections)
        held = held || entry.second->held;
    // Quiet for a whole watch: nothing waits, nothing came since the watch before.
    // Without the scheduler's account a wake-up could not be told from a stall: watching goes on.
    if (!input && !held && m_received == m_receivedAtWatch && m_schedstat >= 0) {
        m_watchTimer->stop();
        m_idle = true;
        m_blockedAt = -1;
    }
    m_receivedAtWatch = m_received;
}

bool BusServer::pollInput(qint64 now) {
    // One poll for the listeners and every connection: whatever is not readable held nothing.
    m_watched.clear();
    m_watchedFds.clear();
    for (Listener* l : {&m_tcpListener, &m_localListener})
        if (l->fd >= 0 && !l->blocked)
            m_watchedFds.push_back(pollfd{l->fd, POLLIN, 0});
    const std::size_t listeners = m_watchedFds.size();
    for (const auto& entry : m_connections) {
        Connection* c = entry.second.get();
        if (c->closed || !c->socket)
            continue;
        m_watched.push_back(c);
        m_watchedFds.push_back(pollfd{c->socket->fd(), POLLIN, 0});
    }
    if (::poll(m_watchedFds.data(), nfds_t(m_watchedFds.size()), 0) < 0)
        return true;
    bool input = false;
    std::size_t i = 0;
    for (Listener* l : {&m_tcpListener, &m_localListener}) {
        if (l->fd < 0 || l->blocked)
            continue;
        if (m_watchedFds[i++].revents == 0)
            l->emptyAt = now;
        else
            input = true;
    }
    for (std::size_t k = 0; k < m_watched.size(); ++k) {
        Connection* c = m_watched[k];
        if (m_watchedFds[listeners + k].revents != 0) {
            c->quietAt = -1;
            input = true;
        } else if (!c->held) {
            c->emptyAt = now;
        } else if (c->quietAt >= 0 && c->received == c->quietReceived) {
            // Empty since the watch before, nothing read since: nothing is held back any more.
            c->held = false;
            c->emptyAt = c->quietAt;
        } else {
            c->quietAt = now;
            c->quietReceived = c->received;
        }
    }
    return input;
}

void BusServer::aboutToBlock() {
    if (!m_idle)
        return;
    // A wait that a timer ended: what came since its end is bounded by its start alone (the
    // handlers since may have taken any time), which the poll below moves on for every socket
    // that holds nothing.
    const qint64 now = wire::clockNow();
    if (pollInput(now)) {
        // Input came since the last look: the loop does not wait, and the watch goes on.
        m_idle = false;
        m_watchTimer->start(WatchMs);
        return;
    }
    m_blockedAt = now;
    m_continuedAtBlock = g_continued.load(std::memory_order_relaxed);
    m_runDelayAtBlock = runDelay();
}

void BusServer::woken() {
    if (!m_idle || m_blockedAt < 0)
        return;
    const qint64 now = wire::clockNow();
    qint64 since = m_blockedAt;
    const qint64 delay = runDelay();
    if (g_continued.load(std::memory_order_relaxed) == m_continuedAtBlock && delay >= 0 &&
        m_runDelayAtBlock >= 0)
        since = qMax(since, now - (delay - m_runDelayAtBlock) - WakeSlackNs);
    m_blockedAt = -1;
    for (Listener* l : {&m_tcpListener, &m_localListener})
        l->emptyAt = qMax(l->emptyAt, since);
    for (const auto& entry : m_connections)
        if (!entry.second->held)
            entry.second->emptyAt = qMax(entry.second->emptyAt, since);
    m_idle = false;
    m_receivedAtWatch = -1;
    m_watchTimer->start(WatchMs);
}

qint64 BusServer::runDelay() const {
    if (m_schedstat < 0)
        return -1;
    char text[96];
    const ssize_t n = ::pread(m_schedstat, text, sizeof text - 1, 0);
    if (n <= 0)
        return -1;
    text[n] = 0;
    // "run time, time waiting to run, time slices", in nanoseconds.
    unsigned long long ran = 0, waited = 0;
    if (std::sscanf(text, "%llu %llu", &ran, &waited) != 2)
        return -1;
    return qint64(waited);
}

void BusServer::holdInput(Connection* c) {
    const qint64 held = c->reader.buffered();
    if (c->inputHeld == 0 && held > 0)
        c->inputSince = ++m_inputOrder;
    m_inputHeld += held - c->inputHeld;
    c->inputHeld = held;
    // Many slow senders of large messages together would take the server's memory: the ones
    // that began their large messages last go first.
    while (m_inputHeld > m_limits.inputBytes) {
        Connection* newest = nullptr;
        for (const auto& entry : m_connections) {
            Connection* o = entry.second.get();
            if (o->inputHeld >= SmallInput && (!newest || o->inputSince > newest->inputSince))
                newest = o;
        }
        if (!newest)
            newest = c;
        drop(newest, QStringLiteral("unfinished messages of all clients would pass %1 bytes")
                         .arg(m_limits.inputBytes));
        if (newest == c)
            return;
    }
}

void BusServer::handle(Connection* c, wire::Message& m) {
    switch (m.kind) {
    case wire::Kind::Hello:
        onHello(c, m.name);
        break;
    case wire::Kind::Enable:
        onEnable(c, m.topic, m.on);
        break;
    case wire::Kind::Publish:
    case wire::Kind::Stamped: {
        // splitPublish() takes every value that decodes; this is for completeness only.
        const QByteArray frame = wire::encode(m);
        wire::PublishView publish;
        if (wire::splitPublish(frame.constData() + wire::HeaderSize,
                               frame.size() - wire::HeaderSize, publish))
            onPublish(c, publish);
        break;
    }
    default:
        drop(c, QStringLiteral("message of kind %1 is for clients only").arg(int(m.kind)));
        break;
    }
}

void BusServer::onHello(Connection* c, const QString& name) {
    // The name goes out in every subscriber set the client is part of: keep it short.
    if (name.size() > m_limits.clientNameLength) {
        drop(c, QStringLiteral("client name of %1 characters").arg(name.size()));
        return;
    }
    if (name == c->info.name)
        return;
    log(1, QStringLiteral("%1 calls itself \"%2\"").arg(describe(c), printable(name)));
    c->info.name = name;
    c->senderFields = wire::encodeSender(c->info);
    for (const QString& topic : std::as_const(c->topics))
        notifySubscribers(topic);
    publishClientsConnected();
}

void BusServer::onEnable(Connection* c, const QString& name, bool on) {
    if (name.isEmpty() || name.size() > m_limits.topicNameLength) {
        drop(c, QStringLiteral("topic name of %1 characters").arg(name.size()));
        return;
    }
    const bool asTopic = knownTopic(name);
    QString base;
    if (name.endsWith(InfoSuffix)) {
        base = name.chopped(InfoSuffix.size());
        if (base.isEmpty() || !knownTopic(base))
            base.clear();
    }
    if (!asTopic && base.isEmpty()) {
        log(2, QStringLiteral("%1 enables unknown topic \"%2\"; ignored")
                   .arg(describe(c), printable(name)));
        return;
    }
    log(2, QStringLiteral("%1 %2 \"%3\"")
               .arg(describe(c), on ? "enables" : "disables", printable(name)));

    if (on && c->topics.size() + c->infoTopics.size() >= m_limits.topicsPerConnection &&
        !(asTopic && c->topics.contains(name)) &&
        !(!base.isEmpty() && c->infoTopics.contains(base))) {
        drop(c, QStringLiteral("more than %1 topics").arg(m_limits.topicsPerConnection));
        return;
    }

    if (asTopic) {
        if (on && !c->topics.contains(name)) {
            c->topics.insert(name);
            m_subscribers[name].insert(c);
            notifySubscribers(name);
            if (name == ClientsConnected) {
                enqueue(c, clientsConnectedFrame(), OutQueue::Policy::Snapshot, ClientsConnected);
            } else {
                const auto last = m_last.constFind(name);
                if (last != m_last.constEnd() && last->publisher != c->id)
                    enqueue(c, last->frame, OutQueue::Policy::Latest, name, last->publisher);
            }
        } else if (!on && c->topics.remove(name)) {
            removeMember(m_subscribers, name, c);
            notifySubscribers(name);
        }
    }
    if (!base.isEmpty()) {
        if (on) {
            c->infoTopics.insert(base);
            m_followers[base].insert(c);
            sendInfo(c, base);
        } else if (c->infoTopics.remove(base)) {
            removeMember(m_followers, base, c);
        }
    }
}

void BusServer::onPublish(Connection* c, const wire::PublishView& publish) {
    const QString& topic = publish.topic;
    if (topic.isEmpty() || topic.size() > m_limits.topicNameLength) {
        drop(c, QStringLiteral("topic name of %1 characters").arg(topic.size()));
        return;
    }
    if (topic == QLatin1String(wire::ClockTopic)) {
        // Answered at once, so that the round trip is the client's measure of how far the
        // answer can be from the server's clock.
        enqueue(c, wire::encodeClock(publish.sent, wire::clockNow()), OutQueue::Policy::Latest,
                topic);
        return;
    }
    const TopicRules rules = rulesOf(topic);
    if (topic == ClientsConnected || !rules.known) {
        log(2, QStringLiteral("%1 publishes \"%2\"; ignored").arg(describe(c), printable(topic)));
        return;
    }
    // A subscriber ages a value from its send time: the earliest arrival of its first byte
    // here, however long the value then waited for the server, or the publisher's stamp on this
    // host's clock (a publisher on this host, or a Stamped value) where that is earlier (it
    // waited in the client or on the way); never a time ahead of it. For a publisher on this
    // host the arrival is bounded from the read of the first byte (SameHostLeadNs). A client's
    // clock, however wrong, can only make its values older.
    const qint64 now = wire::clockNow();
    const qint64 arrived = wire::receivedStamp(c->firstByteAt, true, now);
    const qint64 sent =
        wire::receivedStamp(publish.sent, c->onThisHost || publish.serverClock, arrived);
    if (c->onThisHost && wire::receivedStamp(publish.sent, true, now) != publish.sent &&
        !c->badStampReported) {
        c->badStampReported = true;
        log(0, QStringLiteral("%1 sends values stamped %2 ns, not a past time of this host's "
                              "clock; they count as sent when they arrived")
                   .arg(describe(c), QString::number(publish.sent)));
    }
    const QByteArray frame = wire::deliverFromPublish(publish, c->senderFields, sent);
    // The sender's stamp makes a Deliver larger than the Publish it carries: one that passes the
    // limit would be refused by every receiver, which then drops its connection (and, for a kept
    // value, again after every reconnect).
    if (quint32(frame.size() - wire::HeaderSize) > wire::MaxBodySize) {
        drop(c, QStringLiteral("value of %1 bytes on \"%2\" is too large to deliver")
                    .arg(publish.payloadSize)
                    .arg(printable(topic)));
        return;
    }
    if (rules.keepLast)
        keepLast(topic, frame, c->id);
    const auto it = m_subscribers.constFind(topic);
    if (it == m_subscribers.constEnd())
        return;
    const QSet<Connection*>& subscribers = *it;
    if (verbosity() >= 3)
        log(3, QStringLiteral("%1 publishes \"%2\" (%3 bytes) to %4 subscribers")
                   .arg(describe(c), printable(topic), QString::number(publish.payloadSize),
                        QString::number(subscribers.size() - (subscribers.contains(c) ? 1 : 0))));
    // No copy of the set: enqueue() never removes a connection (a broken one is reported from
    // the event loop), so the set stays as it is during the walk.
    const auto policy = rules.latest ? OutQueue::Policy::Latest : OutQueue::Policy::Drop;
    for (Connection* s : subscribers)
        if (s != c)
            enqueue(s, frame, policy, topic, c->id);
}

void BusServer::keepLast(const QString& topic, const QByteArray& frame, quint64 publisher) {
    const auto old = m_last.find(topic);
    const qint64 oldSize = old == m_last.end() ? 0 : old->frame.size();
    if (m_keptBytes - oldSize + frame.size() <= m_limits.keptBytes) {
        m_last.insert(topic, LastValue{frame, publisher});
        m_keptBytes += frame.size() - oldSize;
        m_notKept.remove(topic);
        return;
    }
    // Handing an older value to a late subscriber would tell it a state that no longer holds.
    if (old != m_last.end()) {
        m_last.erase(old);
        m_keptBytes -= oldSize;
    }
    if (!m_notKept.contains(topic)) {
        m_notKept.insert(topic);
        log(0, QStringLiteral("not keeping the last value of \"%1\" (%2 bytes): kept values "
                              "would pass %3 bytes")
                   .arg(topic)
                   .arg(frame.size())
                   .arg(m_limits.keptBytes));
    }
}

void BusServer::drop(Connection* c, const QString& why) {
    log(0, QStringLiteral("dropping %1: %2").arg(describe(c), why));
    removeConnection(c);
}

void BusServer::removeConnection(Connection* c) {
    if (c->closed)
        return;
    c->closed = true;
    reportDrops(c, true);
    // Closes the descriptor now; this may run inside one of the socket's own callbacks.
    c->socket.reset();

    for (const QString& topic : std::as_const(c->topics))
        removeMember(m_subscribers, topic, c);
    for (const QString& topic : std::as_const(c->infoTopics))
        removeMember(m_followers, topic, c);
    c->queue.clear();
    account(c);
    m_inputHeld -= c->inputHeld;
    c->inputHeld = 0;
    // A descriptor is free again.
    keepListening();

    auto owned = m_connections.find(c->id);
    if (owned != m_connections.end()) {
        if (m_closed.empty())
            QMetaObject::invokeMethod(
                this, [this] { m_closed.clear(); }, Qt::QueuedConnection);
        m_closed.push_back(std::move(owned->second));
        m_connections.erase(owned);
    }

    for (const QString& topic : std::as_const(c->topics))
        notifySubscribers(topic);
    publishClientsConnected();
}

void BusServer::enqueue(Connection* c, const QByteArray& frame, OutQueue::Policy policy,
                        const QString& key, quint64 publisher) {
    if (c->closed)
        return;
    ++m_deliveries;
    // A value of a state or set-point stream replaces its stream's value still waiting.
    if (c->queue.push(frame, policy, key, publisher))
        ++c->dropped;
    flush(c);
    // What the socket holds goes to the kernel as soon as the socket's share is full rather
    // than after the batch, so that only what the client has not read may cost it values. Once
    // the kernel took no more, nothing is tried again until it says it has room: a client that
    // does not read costs no system call per value. When the kernel still takes bytes, the
    // client reads; it is the server that has fallen behind (a batch of input larger than all
    // the buffers on the way out).
    const qint64 before = c->queue.bytes();
    if (!c->queue.empty() && !c->kernelFull)
        writeOut(c);
    const bool reads = c->queue.bytes() < before;
    // Past the bound the oldest values go. Snapshots stay, and so does the newest message even
    // when it alone is larger than the bound. The share is what the socket leaves of it now, after
    // the writes above, so that socket and queue together keep within it.
    qint64 limit = m_limits.queueBytes;
    const qint64 share = outputShare();
    if (share >= 0 && !c->closed)
        limit = qMin(limit, qMax<qint64>(0, share - c->socket->bytesToWrite()));
    const int dropped = c->closed ? 0 : c->queue.trim(limit);
    account(c);
    if (dropped == 0 && c->dropped == c->droppedReported)
        return;
    c->dropped += quint64(dropped);
    if (dropped > 0)
        c->serverBehind = reads;
    reportDrops(c, false);
}

void BusServer::flush(Connection* c) {
    // A kernel that took no more holds what goes out next; the rest waits in the queue.
    if (c->kernelFull)
        return;
    qint64 limit = m_limits.socketBytes;
    const qint64 share = outputShare();
    if (share >= 0)
        limit = qMin(limit, share);
    bool wrote = false;
    while (!c->closed && !c->queue.empty() && c->socket->bytesToWrite() < limit) {
        const QByteArray& frame = c->queue.front();
        c->frameBytes += (frame.size() - c->frameBytes) / 16;
        c->socket->write(frame);
        c->queue.pop();
        wrote = true;
    }
    if (wrote)
        boundUnsent(c);
    if (wrote && !c->pendingFlush) {
        c->pendingFlush = true;
        m_pendingFlush.push_back(c->id);
    }
}

void BusServer::boundUnsent(Connection* c) {
    if (!c->tcp || c->closed)
        return;
    const qint64 wanted = qBound<qint64>(m_limits.minUnsentBytes,
                                         c->frameBytes * m_limits.kernelUnsentMessages, 1 << 30);
    // Set again only when it moved by half or more: one system call now and then.
    if (c->unsentBound > 0 && wanted < qint64(c->unsentBound) * 2 && wanted * 2 > c->unsentBound)
        return;
    c->unsentBound = int(wanted);
    ::setsockopt(c->socket->fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &c->unsentBound,
                 sizeof c->unsentBound);
}

void BusServer::account(Connection* c) {
    const qint64 now = c->closed ? 0 : c->queue.bytes() + c->socket->bytesToWrite();
    m_outputBytes += now - c->outputCounted;
    c->outputCounted = now;
    // Said once while the output stays high, again only after it has been well below.
    if (!m_outputOver && m_outputBytes > m_limits.outputBytes) {
        m_outputOver = true;
        log(0, QStringLiteral("values waiting for all clients together pass %1 bytes: while "
                              "they do, each client holds at most its share of them")
                   .arg(m_limits.outputBytes));
    } else if (m_outputOver && m_outputBytes <= m_limits.outputBytes / 2) {
        m_outputOver = false;
    }
}

qint64 BusServer::outputShare() const {
    if (m_outputBytes <= m_limits.outputBytes || m_connections.empty())
        return -1;
    return m_limits.outputBytes / qint64(m_connections.size());
}

void BusServer::flushPending() {
    // Hand what a batch of input produced to the kernel now rather than on the next pass of the
    // event loop: one system call per receiver and batch, no extra wake-up. A flush may close a
    // connection (and so change this list), hence the swap and the lookup by id.
    while (!m_pendingFlush.empty()) {
        std::vector<quint64> ids;
        ids.swap(m_pendingFlush);
        for (quint64 id : ids) {
            const auto it = m_connections.find(id);
            if (it == m_connections.end())
                continue;
            Connection* c = it->second.get();
            c->pendingFlush = false;
            writeOut(c);
            account(c);
        }
    }
}

void BusServer::writeOut(Connection* c) {
    // What the kernel takes makes room for more of the queue, until one of them is full.
    while (!c->closed) {
        c->socket->flush();
        c->kernelFull = c->socket->bytesToWrite() > 0;
        if (c->queue.empty() || c->kernelFull)
            break;
        flush(c);
    }
}

void BusServer::reportDrops(Connection* c, bool force) {
    if (c->dropped == c->droppedReported)
        return;
    const qint64 now = monotonicMs();
    if (!force && c->lastDropReport >= 0 && now - c->lastDropReport < 1000)
        return;
    if (m_dropReportSecond != now / 1000) {
        m_dropReportSecond = now / 1000;
        m_dropReports = 0;
    }
    if (!force && m_dropReports >= DropReportsPerSecond)
        return;
    ++m_dropReports;
    const QString cause = c->serverBehind
                              ? QStringLiteral("the server cannot write out values for %1 as fast "
                                               "as they come")
                              : QStringLiteral("%1 reads too slowly");
    log(0, (cause + QStringLiteral(": dropped its %2 oldest queued messages (%3 in all)"))
               .arg(describe(c), QString::number(c->dropped - c->droppedReported),
                    QString::number(c->dropped)));
    c->droppedReported = c->dropped;
    c->lastDropReport = now;
}

ClientInfoSet BusServer::subscribersOf(const QString& topic) const {
    ClientInfoSet set;
    const auto it = m_subscribers.constFind(topic);
    if (it != m_subscribers.constEnd())
        for (const Connection* s : *it)
            set.insert(s->info);
    return set;
}

void BusServer::sendInfo(Connection* c, const QString& topic) {
    enqueue(c, wire::encodeInfo(topic, subscribersOf(topic)), OutQueue::Policy::Snapshot,
            InfoSuffix + topic);
}

void BusServer::notifySubscribers(const QString& topic) {
    const auto it = m_followers.constFind(topic);
    if (it == m_followers.constEnd())
        return;
    const QByteArray frame = wire::encodeInfo(topic, subscribersOf(topic));
    for (Connection* f : *it)
        enqueue(f, frame, OutQueue::Policy::Snapshot, InfoSuffix + topic);
}

QByteArray BusServer::clientsConnectedFrame() const {
    ClientInfoSet all;
    for (const auto& entry : m_connections)
        all.insert(entry.second->info);
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_15);
    out << all;
    return wire::encodeDeliver(ClientsConnected, m_self, payload);
}

void BusServer::publishClientsConnected() {
    // A flood of connections or renames would otherwise send a list, growing with every
    // client, to every subscriber for every change.
    if (m_clientsTimer->isActive())
        return;
    const qint64 wait =
        m_lastClientsMs < 0 ? 0 : m_lastClientsMs + ClientsIntervalMs - monotonicMs();
    if (wait > 0)
        m_clientsTimer->start(int(wait));
    else
        sendClientsConnected();
}

void BusServer::sendClientsConnected() {
    const auto it = m_subscribers.constFind(ClientsConnected);
    if (it == m_subscribers.constEnd())
        return;
    m_lastClientsMs = monotonicMs();
    const QByteArray frame = clientsConnectedFrame();
    for (Connection* s : *it)
        enqueue(s, frame, OutQueue::Policy::Snapshot, ClientsConnected);
}

BusServer::TopicRules BusServer::rulesOf(const QString& name) const {
    if (name == ClientsConnected)
        return {true, false, false};
    const zel::rpc::TopicInfo* topic = zel::rpc::findTopic(name);
    // Only the newest value of a state counts, also for a subscriber that fell behind.
    return {topic != nullptr, topic && topic->keepLast,
            topic && (topic->keepLast || topic->latest)};
}

bool BusServer::knownTopic(const QString& name) const {
    return rulesOf(name).known;
}

QString BusServer::describe(const Connection* c) const {
    // In one pass: a "%n" in the name stays as it is.
    return QStringLiteral("client %1 \"%2\" %3:%4")
        .arg(QString::number(c->id), printable(c->info.name), c->info.address.toString(),
             QString::number(c->info.port));
}

} // namespace busserver
