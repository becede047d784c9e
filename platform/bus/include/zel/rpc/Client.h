#pragma once

#include "zel/rpc/ClientInfo.h"

#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

namespace zel {
namespace rpc {

class ClientPrivate;

// A connection to the bus server. The typed topics live in the subclass
// zel::valdrimo::rpc::Client; this class carries the connection, the subscriptions and the
// parameter files.
//
// Connection
//  - connectToServer(ms) only starts connecting and returns at once. The outcome arrives later
//    from the event loop: is_connected() once the server accepted, or is_disconnected() when the
//    server refused or did not answer within ms (0: as long as the system tries). Neither signal
//    is ever emitted inside the call.
//  - isConnected() is true from is_connected() up to the next is_disconnected().
//  - disconnectFromServer() always leads to is_disconnected() (also while connecting, and also
//    when there was no connection), and stops reconnecting until the next connectToServer().
//  - With setAutoReconnectEnabled(true, ms) a failed or lost connection is retried every ms
//    milliseconds. is_disconnected() comes once per loss, not once per failed retry.
//  - TCP with TCP_NODELAY. With setLocalIPCEnabled(true) and a server on this host (127.0.0.0/8,
//    "localhost", ::1) the client first tries the server's local socket and falls back to TCP.
//  - Topics enabled by the subclass are remembered, also before the first connection, and sent
//    again on every connection. A peer's values arrive only for enabled topics; a client never
//    receives the values it published itself.
//  - Publishing while not connected returns false and neither sends nor queues anything. So
//    does a value too large for the server to pass on (wire::maxPublishBody), after a log().
//    Publishers may be called from any thread; the bytes go out on the client's own thread.
//  - What one turn of a running event loop (exec()) of the client's thread publishes, with what
//    other threads published meanwhile, is written to the server together, in the order of the
//    calls, with one system call where the kernel takes it: at the end of the turn, when the
//    loop is about to wait or goes on without waiting, or sooner once the turn has published
//    256 kB. No value waits past the end of the turn. Outside a running event loop each value
//    is written within the call, and a write that finds the connection gone reports the loss
//    inside the call. Values of a last turn after which exec() returned go out at the next
//    pass of events, or when the client is deleted or disconnects.
//  - A value carries its send time, the clock at the publish call (Wire.h). A client on another
//    host than the server asks the server's clock at connecting and every 2 s, keeps the answer
//    with the shortest round trip of the last few (wire::ClockOffset), and from the first answer
//    on sends its values stamped on the server's clock, so that a value that waited in this
//    client, its socket or the network counts as sent when it was published. Until then, and
//    with a server that does not answer, the server counts a value as sent when it arrived.
//  - flush(ms) writes at once what is still waiting (this turn's values and those other threads
//    handed over), waiting up to ms for the kernel to take it all: for a program that ends
//    without going back to its event loop or deleting its client (std::exit inside a turn).
//
// Log level
//  - A value on the topic set_log_level (publisher name, level) is turned into
//    logLevelChanged(level) when the publisher name is empty or equals this program's
//    application name (QCoreApplication::applicationName()), which is also the name the client
//    announces to the server. The subclass must enable set_log_level to receive it.
//  - set_log(message, level) publishes the topic log as (application name, message, level);
//    like every publisher it returns false, sending nothing, while not connected.
//
// Parameters
//  - readParameters(systemFile, userFile) reads both files (the format of
//    zel::valdrimo::daemons::ConfigReader); a missing file is no error and counts as empty.
//    Reading again replaces what was read before.
//  - getParameter("~/section/key", default): the value of key in [section], taken from the user
//    file when it has the key, else from the system file, else the default. "~/key" is a key
//    that stands before any section header. The key may also be given without "~/".
//  - The text found is converted to the type of the default: bool ("true", "1" and any other
//    text but "false", "0" and "" are true), int, unsigned int, double, float, qint64, QString,
//    ... A text that does not convert (e.g. "abc" for an int default) gives the default. A
//    default without a type (QVariant()) gives the text as a QString.
//  - getLocalParameter("section/key", default) is getParameter("~/section/key", default).
class Client : public QObject {
    Q_OBJECT

public:
    explicit Client(QObject* parent = nullptr);
    ~Client() override;

    void setAutoReconnectEnabled(bool enabled, unsigned int intervalMs = 200);
    bool isAutoReconnectEnabled() const;

    void readParameters(const QString& systemFile, const QString& userFile);
    QVariant getParameter(const QString& key, const QVariant& defaultValue = QVariant()) const;
    QVariant getLocalParameter(const QString& key, const QVariant& defaultValue = QVariant()) const;

    // "host:port"; "127.0.0.1:12080" until set. A missing or bad port means 12080.
    void setAddress(const QString& address);
    QString address() const;

    void setLocalIPCEnabled(bool enabled);
    bool isLocalIPCEnabled() const;

    void connectToServer(unsigned int timeoutMs = 2000);
    // Thread-safe.
    bool isConnected() const;
    // On the client's thread. True when nothing published is left unwritten.
    bool flush(unsigned int timeoutMs);

public slots:
    void disconnectFromServer();
    bool set_log(const QString& message, int level);

signals:
    void is_connected();
    void is_disconnected();
    // The library's own messages (connection trouble, dropped values).
    void log(const QString& message, int level);
    void logLevelChanged(int level);

protected:
    // Sends one value; false (and nothing sent) while not connected. Any thread.
    bool publishRaw(const QString& topic, const QByteArray& payload);
    // The same for a Publish frame of topic made whole (wire::beginPublish, wire::endPublish);
    // handed over (std::move) it is stamped on the server's clock in place, without a copy.
    bool publishFrame(const QString& topic, QByteArray frame);
    // Adds or removes a subscription ("<topic>" or "<topic>_info"); kept across connections.
    void enableTopic(const QString& name, bool enabled);

    // A value of an enabled topic from another client.
    virtual void deliver(const QString& topic, const ClientInfo& sender, const QByteArray& payload);
    // The subscriber set of a topic whose "_info" companion is enabled.
    virtual void deliverInfo(const QString& topic, const ClientInfoSet& clients);

private:
    friend class ClientPrivate;
    std::unique_ptr<ClientPrivate> d;
};

} // namespace rpc
} // namespace zel
