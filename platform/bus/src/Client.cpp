#include "zel/rpc/Client.h"

#include "zel/rpc/Wire.h"
#include "zel/valdrimo/daemons/ConfigReader.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QDataStream>
#include <QHostAddress>
#include <QLocalSocket>
#include <QPointer>
#include <QSet>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <climits>

#include <unistd.h>

namespace zel {
namespace rpc {

namespace {

const char* const DefaultHost = "127.0.0.1";
const quint16 DefaultPort = 12080;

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
        : q(client), connectTimer(new QTimer(client)), reconnectTimer(new QTimer(client)) {
        connectTimer->setSingleShot(true);
        reconnectTimer->setSingleShot(true);
        QObject::connect(connectTimer, &QTimer::timeout, q, [this] {
            fail(QStringLiteral("Connection to %1:%2 timed out").arg(host).arg(port));
        });
        QObject::connect(reconnectTimer, &QTimer::timeout, q, [this] { attempt(); });
    }

    void attempt();
    void onConnected();
    void onReadyRead();
    void fail(const QString& reason);
    void dropSocket(bool graceful);
    void write(const QByteArray& frame);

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

    QPointer<QTcpSocket> tcp;
    QPointer<QLocalSocket> local;
    QIODevice* io = nullptr;
    wire::Reader reader;

    QTimer* connectTimer;
    QTimer* reconnectTimer;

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
            QLocalSocket* socket = new QLocalSocket(q);
            if (socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState,
                                            QIODevice::ReadWrite)) {
                local = socket;
                io = socket;
                QObject::connect(socket, &QLocalSocket::readyRead, q, [this, socket] {
                    if (socket == local)
                        onReadyRead();
                });
                QObject::connect(socket, &QLocalSocket::disconnected, q, [this, socket] {
                    if (socket == local)
                        fail(QStringLiteral("Connection to the server lost"));
                });
                onConnected();
                return;
            }
            ::close(fd);
            delete socket;
        }
        // No local server: TCP below.
    }

    QTcpSocket* socket = new QTcpSocket(q);
    tcp = socket;
    io = socket;
    QObject::connect(socket, &QTcpSocket::connected, q, [this, socket] {
        if (socket == tcp)
            onConnected();
    });
    QObject::connect(socket, &QTcpSocket::readyRead, q, [this, socket] {
        if (socket == tcp)
            onReadyRead();
    });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, q, [this, socket] {
        if (socket == tcp)
            fail(
                state == State::Connected
                    ? QStringLiteral("Connection to the server lost: %1").arg(socket->errorString())
                    : QStringLiteral("Cannot connect to %1:%2: %3")
                          .arg(host)
                          .arg(port)
                          .arg(socket->errorString()));
    });
    QObject::connect(socket, &QTcpSocket::disconnected, q, [this, socket] {
        if (socket == tcp)
            fail(QStringLiteral("Connection to the server lost"));
    });
    // 0 waits as long as the system tries.
    if (timeoutMs > 0)
        connectTimer->start(int(qMin<unsigned int>(timeoutMs, INT_MAX)));
    socket->connectToHost(host, port);
}

void ClientPrivate::onConnected() {
    connectTimer->stop();
    if (tcp)
        tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    state = State::Connected;
    ++generation;
    connected = true;
    lossReported = false;

    write(wire::encodeHello(QCoreApplication::applicationName()));
    for (const QString& name : qAsConst(enabled))
        write(wire::encodeEnable(name, true));
    emit q->log(QStringLiteral("Connected to %1:%2%3")
                    .arg(host)
                    .arg(port)
                    .arg(local ? QStringLiteral(" (local)") : QString()),
                1);
    emit q->is_connected();
}

void ClientPrivate::onReadyRead() {
    if (!io)
        return;
    reader.append(io->readAll());
    const quint64 gen = generation;
    wire::Message message;
    for (;;) {
        const wire::Reader::Result result = reader.next(message);
        if (result == wire::Reader::Result::NeedMore)
            return;
        if (result == wire::Reader::Result::Error) {
            fail(QStringLiteral("Bad data from the server: %1").arg(reader.errorString()));
            return;
        }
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
            q->deliver(message.topic, message.sender, message.payload);
            break;
        case wire::Kind::Info:
            q->deliverInfo(message.topic, message.clients);
            break;
        default:
            fail(QStringLiteral("Unexpected message from the server"));
            return;
        }
        // A slot may have disconnected (or the client may be reconnecting by now).
        if (generation != gen || state != State::Connected)
            return;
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
    io = nullptr;
    if (tcp) {
        QTcpSocket* socket = tcp;
        tcp = nullptr;
        socket->disconnect(q);
        if (graceful && socket->state() == QAbstractSocket::ConnectedState) {
            // Let what was written go out before the socket closes.
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromHost();
            if (socket->state() == QAbstractSocket::UnconnectedState)
                socket->deleteLater();
        } else {
            socket->abort();
            socket->deleteLater();
        }
    }
    if (local) {
        QLocalSocket* socket = local;
        local = nullptr;
        socket->disconnect(q);
        if (graceful && socket->state() == QLocalSocket::ConnectedState) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromServer();
            if (socket->state() == QLocalSocket::UnconnectedState)
                socket->deleteLater();
        } else {
            socket->abort();
            socket->deleteLater();
        }
    }
}

void ClientPrivate::write(const QByteArray& frame) {
    if (!io)
        return;
    io->write(frame);
    // Hand the bytes to the kernel now instead of on the next pass of the event loop.
    if (tcp)
        tcp->flush();
    else if (local)
        local->flush();
}

Client::Client(QObject* parent) : QObject(parent), d(new ClientPrivate(this)) {}

Client::~Client() {
    d->wanted = false;
    d->connected = false;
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
    const QByteArray frame = wire::encodePublish(topic, payload);
    // The server would drop this connection for it, and the value would be lost all the same.
    if (quint32(frame.size() - wire::HeaderSize) >
        wire::maxPublishBody(QCoreApplication::applicationName())) {
        emit log(QStringLiteral("value of %1 bytes on \"%2\" is too large for the bus; not sent")
                     .arg(payload.size())
                     .arg(topic),
                 0);
        return false;
    }
    if (QThread::currentThread() == thread()) {
        d->write(frame);
        return true;
    }
    // From another thread: the socket belongs to ours. The write is dropped if the connection it
    // was meant for is gone by then, so nothing stale reaches a later connection.
    const quint64 gen = d->generation;
    QMetaObject::invokeMethod(
        this,
        [this, frame, gen] {
            if (d->connected && d->generation == gen)
                d->write(frame);
        },
        Qt::QueuedConnection);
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
