#include "zel/rpc/Client.h"

#include "zel/rpc/FrameSocket.h"
#include "zel/rpc/Wire.h"
#include "zel/valdrimo/daemons/ConfigReader.h"

#include <QAbstractEventDispatcher>
#include <QAbstractSocket>
#include <QCoreApplication>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zel {
namespace rpc {

namespace {

const char* const DefaultHost = "127.0.0.1";
const quint16 DefaultPort = 12080;

// What one turn publishes goes out at the end of the turn; a turn that publishes more than this
// writes as it goes, so that a long burst streams rather than piles up.
constexpr qint64 BatchBytes = 256 * 1024;

// One turn of the connection: at most this many reads, and this many messages handed on; what
// is left waits for the next turn, after whatever else the event loop has to do (a program's
// other sockets, its timers), so that a flood on the bus holds nothing else of the program up.
constexpr int ReadsPerTurn = 8;
constexpr int MessagesPerTurn = 4096;

// How often a client on another host asks the server's clock, besides at connecting: a few
// answers a window (wire::ClockOffset::Samples of them) keep one with a short round trip at hand.
constexpr int ClockIntervalMs = 2000;

bool isLocalHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

class ClientPrivate {
public:
    // The timers are children of the client, so that they follow it to another thread
    // (moveToThread) and are started and stopped there.
    explicit ClientPrivate(Client* client)
        : q(client), connectTimer(new QTimer(client)), reconnectTimer(new QTimer(client)),
          clockTimer(new QTimer(client)) {
        connectTimer->setSingleShot(true);
        reconnectTimer->setSingleShot(true);
        clockTimer->setInterval(ClockIntervalMs);
        QObject::connect(clockTimer, &QTimer::timeout, q, [this] {
            if (state == State::Connected && sock)
                write(wire::encodeClockRequest());
        });
        QObject::connect(connectTimer, &QTimer::timeout, q, [this] {
            fail(QStringLiteral("Connection to %1:%2 timed out").arg(host).arg(port));
        });
        QObject::connect(reconnectTimer, &QTimer::timeout, q, [this] { attempt(); });
    }

    void attempt();
    void takeOver(int fd);
    void onConnected();
    void onReadyRead();
    // One turn of reading and handing on what came (see MessagesPerTurn).
    void serveTurn();
    void fail(const QString& reason);
    void dropSocket(bool graceful);
    // Queues a frame and sends it, now or at the end of the turn.
    void write(const QByteArray& frame);
    // The same for a Publish frame, stamped on the server's clock once this connection knows it.
    void writeValue(QByteArray frame);
    void gather(const QByteArray& frame);
    void send();
    void flushAtEndOfTurn();
    void flushBatch();
    void takeFromOtherThreads();

    Client* q;

    QString host = QString::fromLatin1(DefaultHost);
    quint16 port = DefaultPort;
    bool localIpc = false;
    bool autoReconnect = false;
    unsigned int reconnectMs = 200;
    unsigned int timeoutMs = 2000;

    enum class State { Idle, Connecting, Connected };
    State state = State::Idle;
    bool wanted = false;      // connectToServer() called, disconnectFromServer() not since
    bool lossReported = true; // is_disconnected() already told for the current down time
    std::atomic<bool> connected{false};
    std::atomic<quint64> generation{0}; // counts connections; stale queued writes check it

    // Only while connecting over TCP: once connected, the descriptor moves to sock.
    QPointer<QTcpSocket> tcp;
    std::unique_ptr<wire::FrameSocket> sock;
    bool viaLocal = false;
    // The server runs on this host: the send times it passes on are on this host's clock.
    bool serverOnThisHost = false;
    // A server on another host: this connection's estimate of its clock, from the answers to
    // the requests sent at connecting and every ClockIntervalMs.
    wire::ClockOffset serverClock;
    wire::Reader reader;
    bool turnPosted = false; // the reader holds messages for a turn queued on the event loop
    // Closed gracefully, still writing what was published before.
    std::vector<std::unique_ptr<wire::FrameSocket>> closing;

    // Bytes written since the last flush; they go out when the event loop is about to wait (or
    // wakes up without waiting), or once they pass BatchBytes.
    qint64 batched = 0;
    QPointer<QAbstractEventDispatcher> hooked;
    QMetaObject::Connection aboutToBlock, awake;

    // Values published from other threads, waiting for the client's thread; one wake-up of that
    // thread takes all that came meanwhile.
    struct Foreign {
        QByteArray frame;
        quint64 generation;
    };
    QMutex foreignLock;
    std::vector<Foreign> foreign; // under foreignLock
    bool foreignPosted = false;   // under foreignLock

    QTimer* connectTimer;
    QTimer* reconnectTimer;
    QTimer* clockTimer;

    QSet<QString> enabled; // subscriptions, in the client's thread only

    zel::valdrimo::daemons::ConfigReader systemParameters;
    zel::valdrimo::daemons::ConfigReader userParameters;
};

void ClientPrivate::attempt() {
    if (!wanted || state != State::Idle)
        return;
    state = State::Connecting;
    reader = wire::Reader();

    if (localIpc && isLocalHost(host)) {
        const int fd = wire::connectLocal(port);
        if (fd >= 0) {
            viaLocal = true;
            takeOver(fd);
            onConnected();
            return;
        }
        // No local server: TCP below.
    }

    // Qt finds the host and connects with the time-out; the connected descriptor is then taken
    // over and read and written with plain system calls.
    viaLocal = false;
    QTcpSocket* socket = new QTcpSocket(q);
    tcp = socket;
    QObject::connect(socket, &QTcpSocket::connected, q, [this, socket] {
        if (socket != tcp)
            return;
        const int fd = ::fcntl(int(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
        const int error = errno;
        tcp = nullptr;
        socket->disconnect(q);
        // Closes Qt's descriptor only; the connection lives on in ours.
        socket->abort();
        socket->deleteLater();
        if (fd < 0) {
            fail(QStringLiteral("Cannot connect to %1:%2: %3")
                     .arg(host)
                     .arg(port)
                     .arg(QString::fromLocal8Bit(strerror(error))));
            return;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        takeOver(fd);
        onConnected();
    });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, q, [this, socket] {
        if (socket == tcp)
            fail(QStringLiteral("Cannot connect to %1:%2: %3")
                     .arg(host)
                     .arg(port)
                     .arg(socket->errorString()));
    });
    // 0 waits as long as the system tries.
    if (timeoutMs > 0)
        connectTimer->start(int(qMin<unsigned int>(timeoutMs, INT_MAX)));
    socket->connectToHost(host, port);
}

void ClientPrivate::takeOver(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    serverOnThisHost = wire::peerOnThisHost(fd);
    turnPosted = false;
    sock = std::make_unique<wire::FrameSocket>(fd, q);
    sock->setReadInPlace(true);
    sock->onReadable([this] { onReadyRead(); });
    sock->onFailed([this](const QString& why) {
        fail(QStringLiteral("Connection to the server lost: %1").arg(why));
    });
}

void ClientPrivate::onConnected() {
    connectTimer->stop();
    state = State::Connected;
    ++generation;
    connected = true;
    lossReported = false;

    // Sent after the signals, so that a write that finds the connection gone at once is
    // reported after is_connected(), not before it.
    gather(wire::encodeHello(QCoreApplication::applicationName()));
    for (const QString& name : qAsConst(enabled))
        gather(wire::encodeEnable(name, true));
    serverClock.clear();
    if (!serverOnThisHost) {
        gather(wire::encodeClockRequest());
        clockTimer->start();
    }
    const quint64 gen = generation;
    emit q->log(QStringLiteral("Connected to %1:%2%3")
                    .arg(host)
                    .arg(port)
                    .arg(viaLocal ? QStringLiteral(" (local)") : QString()),
                1);
    emit q->is_connected();
    if (generation == gen && sock)
        send();
}

void ClientPrivate::onReadyRead() {
    // The next turn is already queued; the socket waits for it.
    if (turnPosted)
        return;
    serveTurn();
}

void ClientPrivate::serveTurn() {
    const quint64 gen = generation;
    int handled = 0;
    bool drained = false;
    for (int reads = 0;;) {
        wire::Message message;
        for (;;) {
            if (handled == MessagesPerTurn) {
                // The rest on the next turn, behind what else the event loop has waiting.
                turnPosted = true;
                QMetaObject::invokeMethod(
                    q,
                    [this, gen] {
                        if (generation != gen || !sock)
                            return;
                        turnPosted = false;
                        serveTurn();
                    },
                    Qt::QueuedConnection);
                return;
            }
            const wire::Reader::Result result = reader.next(message);
            if (result == wire::Reader::Result::NeedMore)
                break;
            if (result == wire::Reader::Result::Error) {
                fail(QStringLiteral("Bad data from the server: %1").arg(reader.errorString()));
                return;
            }
            ++handled;
            switch (message.kind) {
            case wire::Kind::Deliver:
                if (message.topic == QLatin1String("set_log_level")) {
                    QDataStream in(message.payload);
                    in.setVersion(QDataStream::Qt_5_15);
                    QString publisher;
                    qint32 level = 0;
                    in >> publisher >> level;
                    if (in.status() == QDataStream::Ok && in.atEnd() &&
                        (publisher.isEmpty() || publisher == QCoreApplication::applicationName()))
                        emit q->logLevelChanged(level);
                }
                message.sender.sent =
                    std::chrono::steady_clock::time_point(std::chrono::nanoseconds(
                        wire::receivedStamp(message.sent, serverOnThisHost, wire::clockNow())));
                q->deliver(message.topic, message.sender, message.payload);
                break;
            case wire::Kind::Info:
                q->deliverInfo(message.topic, message.clients);
                break;
            case wire::Kind::Clock:
                serverClock.add(message.sent, message.answered, wire::clockNow());
                break;
            default:
                fail(QStringLiteral("Unexpected message from the server"));
                return;
            }
            // A slot may have disconnected (or the client may be reconnecting by now).
            if (generation != gen || state != State::Connected)
                return;
        }
        if (drained || reads == ReadsPerTurn)
            return;
        QString why;
        const auto got = sock->read(reader, &why);
        ++reads;
        if (got == wire::FrameSocket::ReadResult::Closed) {
            fail(why.isEmpty() ? QStringLiteral("Connection to the server lost")
                               : QStringLiteral("Connection to the server lost: %1").arg(why));
            return;
        }
        drained = got == wire::FrameSocket::ReadResult::Drained;
    }
}

void ClientPrivate::fail(const QString& reason) {
    if (state == State::Idle)
        return;
    connectTimer->stop();
    dropSocket(false);
    state = State::Idle;
    connected = false;
    emit q->log(reason, lossReported ? 2 : 1);
    if (wanted && autoReconnect)
        reconnectTimer->start(int(reconnectMs));
    if (!lossReported) {
        lossReported = true;
        emit q->is_disconnected();
    }
}

void ClientPrivate::dropSocket(bool graceful) {
    clockTimer->stop();
    if (tcp) {
        QTcpSocket* socket = tcp;
        tcp = nullptr;
        socket->disconnect(q);
        socket->abort();
        socket->deleteLater();
    }
    batched = 0;
    if (!sock)
        return;
    std::unique_ptr<wire::FrameSocket> gone = std::move(sock);
    if (!graceful)
        return; // what was not written belongs to a connection that is gone
    // Let what was published go out before the socket closes.
    gone->shutdownWhenWritten();
    if (!gone->isOpen())
        return;
    wire::FrameSocket* s = gone.get();
    const auto done = [this, s] {
        if (s->isOpen())
            return;
        for (auto it = closing.begin(); it != closing.end(); ++it)
            if (it->get() == s) {
                closing.erase(it);
                return;
            }
    };
    s->onWritten(done);
    s->onFailed([done](const QString&) { done(); });
    closing.push_back(std::move(gone));
}

void ClientPrivate::write(const QByteArray& frame) {
    if (!sock)
        return;
    gather(frame);
    send();
}

void ClientPrivate::writeValue(QByteArray frame) {
    if (serverClock.known())
        wire::stampOnServerClock(frame, serverClock.offset());
    write(frame);
}

void ClientPrivate::gather(const QByteArray& frame) {
    sock->write(frame);
    batched += frame.size();
}

void ClientPrivate::send() {
    // Inside a running event loop the turn's values go out together at its end. Outside one
    // (before exec(), or a thread that only calls processEvents() now and then) nobody would
    // say when the turn ends: they go out now, as does a turn that has gathered a lot.
    if (batched < BatchBytes && QThread::currentThread()->loopLevel() > 0) {
        flushAtEndOfTurn();
        return;
    }
    flushBatch();
    // A write that finds the connection gone reports it at once, inside the call.
    if (sock && !sock->isOpen())
        fail(QStringLiteral("Connection to the server lost: %1").arg(sock->errorString()));
}

void ClientPrivate::flushAtEndOfTurn() {
    // The event loop says when it is about to wait; when it runs a turn without waiting (posted
    // events waiting), it says so on waking. Either way nothing stays past the end of a turn.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher) {
        flushBatch();
        return;
    }
    if (dispatcher == hooked)
        return;
    QObject::disconnect(aboutToBlock);
    QObject::disconnect(awake);
    hooked = dispatcher;
    aboutToBlock = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, q,
                                    [this] { flushBatch(); });
    awake =
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, q, [this] { flushBatch(); });
}

void ClientPrivate::flushBatch() {
    if (batched == 0)
        return;
    batched = 0;
    if (sock)
        sock->flush();
}

void ClientPrivate::takeFromOtherThreads() {
    std::vector<Foreign> values;
    {
        QMutexLocker lock(&foreignLock);
        values.swap(foreign);
        foreignPosted = false;
    }
    for (Foreign& v : values)
        if (connected && generation == v.generation)
            writeValue(std::move(v.frame));
}

Client::Client(QObject* parent) : QObject(parent), d(new ClientPrivate(this)) {}

Client::~Client() {
    d->wanted = false;
    d->connected = false;
    // What this turn published goes out as far as the kernel takes it now.
    d->flushBatch();
    d->dropSocket(false);
}

void Client::setAutoReconnectEnabled(bool enabled, unsigned int intervalMs) {
    d->autoReconnect = enabled;
    d->reconnectMs = intervalMs;
    if (!enabled)
        d->reconnectTimer->stop();
}

bool Client::isAutoReconnectEnabled() const {
    return d->autoReconnect;
}

void Client::readParameters(const QString& systemFile, const QString& userFile) {
    // A missing file leaves its reader empty, which is what we want.
    d->systemParameters.read(systemFile);
    d->userParameters.read(userFile);
}

QVariant Client::getParameter(const QString& key, const QVariant& defaultValue) const {
    QString address = key;
    if (address.startsWith(QLatin1String("~/")))
        address.remove(0, 2);
    else if (address.startsWith(QLatin1Char('~')))
        address.remove(0, 1);
    // "section/key", or "key" for one standing before any section header ("/key" in the reader).
    if (!address.contains(QLatin1Char('/')))
        address.prepend(QLatin1Char('/'));

    QString text;
    if (d->userParameters.items().contains(address))
        text = d->userParameters.items().value(address);
    else if (d->systemParameters.items().contains(address))
        text = d->systemParameters.items().value(address);
    else
        return defaultValue;

    if (!defaultValue.isValid())
        return text;
    const int type = defaultValue.userType();
    if (type == QMetaType::Bool) {
        const QString t = text.trimmed();
        return !(t.isEmpty() || t == QLatin1String("0") ||
                 t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0);
    }
    QVariant value(text.trimmed());
    if (type == QMetaType::QString)
        return text;
    if (!value.convert(type))
        return defaultValue;
    return value;
}

QVariant Client::getLocalParameter(const QString& key, const QVariant& defaultValue) const {
    return getParameter(QStringLiteral("~/") + key, defaultValue);
}

void Client::setAddress(const QString& address) {
    QString host = address.trimmed();
    QString portText;
    if (host.startsWith(QLatin1Char('['))) {
        const int end = host.indexOf(QLatin1Char(']'));
        if (end > 0) {
            portText = host.mid(end + 1);
            host = host.mid(1, end - 1);
            if (portText.startsWith(QLatin1Char(':')))
                portText.remove(0, 1);
        }
    } else if (host.count(QLatin1Char(':')) == 1) {
        const int colon = host.indexOf(QLatin1Char(':'));
        portText = host.mid(colon + 1);
        host.truncate(colon);
    }
    bool ok = false;
    const uint port = portText.toUInt(&ok);
    d->host = host.isEmpty() ? QString::fromLatin1(DefaultHost) : host;
    d->port = (ok && port > 0 && port <= 65535) ? quint16(port) : DefaultPort;
}

QString Client::address() const {
    if (d->host.contains(QLatin1Char(':')))
        return QStringLiteral("[%1]:%2").arg(d->host).arg(d->port);
    return QStringLiteral("%1:%2").arg(d->host).arg(d->port);
}

void Client::setLocalIPCEnabled(bool enabled) {
    d->localIpc = enabled;
}

bool Client::isLocalIPCEnabled() const {
    return d->localIpc;
}

void Client::connectToServer(unsigned int timeoutMs) {
    d->timeoutMs = timeoutMs;
    if (d->wanted && d->state != ClientPrivate::State::Idle)
        return; // already connecting or connected
    d->wanted = true;
    d->lossReported = false;
    d->reconnectTimer->stop();
    // Start from the event loop, so that the outcome never arrives inside this call.
    d->state = ClientPrivate::State::Idle;
    QTimer::singleShot(0, this, [this] { d->attempt(); });
}

bool Client::isConnected() const {
    return d->connected;
}

bool Client::flush(unsigned int timeoutMs) {
    d->takeFromOtherThreads();
    d->batched = 0;
    const QDeadlineTimer deadline{qint64(timeoutMs)};
    for (;;) {
        wire::FrameSocket* s = d->sock.get();
        if (!s)
            return true;
        s->flush();
        if (!s->isOpen())
            return false;
        if (s->bytesToWrite() == 0)
            return true;
        pollfd p{s->fd(), POLLOUT, 0};
        const int n = ::poll(&p, 1, int(qMin<qint64>(deadline.remainingTime(), INT_MAX)));
        if (n == 0 || (n < 0 && errno != EINTR))
            return false;
    }
}

void Client::disconnectFromServer() {
    d->wanted = false;
    d->reconnectTimer->stop();
    d->connectTimer->stop();
    d->dropSocket(true);
    d->state = ClientPrivate::State::Idle;
    d->connected = false;
    d->lossReported = true;
    QTimer::singleShot(0, this, [this] { emit is_disconnected(); });
}

bool Client::set_log(const QString& message, int level) {
    if (!isConnected())
        return false;
    QByteArray payload;
    {
        QDataStream out(&payload, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_15);
        out << QCoreApplication::applicationName() << message << qint32(level);
    }
    return publishRaw(QStringLiteral("log"), payload);
}

bool Client::publishRaw(const QString& topic, const QByteArray& payload) {
    if (!d->connected)
        return false;
    return publishFrame(topic, wire::encodePublish(topic, payload));
}

bool Client::publishFrame(const QString& topic, QByteArray frame) {
    if (!d->connected)
        return false;
    // The server would drop this connection for it, and the value would be lost all the same.
    if (quint32(frame.size() - wire::HeaderSize) >
        wire::maxPublishBody(QCoreApplication::applicationName())) {
        const int payloadSize =
            frame.size() - wire::HeaderSize - 1 - (4 + 2 * topic.size()) - 8 - 4;
        emit log(QStringLiteral("value of %1 bytes on \"%2\" is too large for the bus; not sent")
                     .arg(payloadSize)
                     .arg(topic),
                 0);
        return false;
    }
    if (QThread::currentThread() == thread()) {
        d->writeValue(std::move(frame));
        return true;
    }
    // From another thread: the socket belongs to ours. The write is dropped if the connection it
    // was meant for is gone by then, so nothing stale reaches a later connection.
    {
        QMutexLocker lock(&d->foreignLock);
        d->foreign.push_back(ClientPrivate::Foreign{std::move(frame), d->generation});
        if (d->foreignPosted)
            return true;
        d->foreignPosted = true;
    }
    QMetaObject::invokeMethod(
        this, [this] { d->takeFromOtherThreads(); }, Qt::QueuedConnection);
    return true;
}

void Client::enableTopic(const QString& name, bool enabled) {
    const bool changed = enabled ? !d->enabled.contains(name) : d->enabled.contains(name);
    if (!changed)
        return;
    if (enabled)
        d->enabled.insert(name);
    else
        d->enabled.remove(name);
    if (d->state == ClientPrivate::State::Connected)
        d->write(wire::encodeEnable(name, enabled));
}

void Client::deliver(const QString&, const ClientInfo&, const QByteArray&) {}

void Client::deliverInfo(const QString&, const ClientInfoSet&) {}

} // namespace rpc
} // namespace zel
