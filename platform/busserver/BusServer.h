#pragma once

#include "platform/busserver/OutQueue.h"

#include "zel/rpc/FrameSocket.h"
#include "zel/rpc/Wire.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>

#include <deque>
#include <memory>
#include <poll.h>
#include <unordered_map>
#include <vector>

class QSocketNotifier;
class QTcpServer;
class QTimer;

namespace busserver {

// Limits that keep one client from taking the server's memory.
struct Limits {
    // Bytes handed to one connection's socket before further messages wait in its queue, while
    // the kernel takes them; once it takes no more, the socket takes nothing more either. What
    // waits in the queue is where a newer value of a stream replaces an older one, while what
    // the socket and the kernel hold goes out in order: the less they hold for a subscriber
    // that falls behind, the sooner a value of another client gets through to it.
    qint64 socketBytes = 64 * 1024;
    // Messages not yet sent that the kernel holds for one TCP connection (beyond what is on the
    // way and in the peer's buffer), for the same reason: the kernel counts bytes, so the bound
    // is this many of the messages that went out to it lately, at least minUnsentBytes. A flood
    // of small values then waits in the queue, while a burst of large ones (images) keeps the
    // kernel's room as it sizes it.
    int kernelUnsentMessages = 1024;
    int minUnsentBytes = 64 * 1024;
    // Bytes waiting in one connection's queue; past it the oldest values are dropped.
    qint64 queueBytes = 8 * 1024 * 1024;
    // Bytes waiting to go out to all connections together, in their queues and sockets. Past it
    // each connection holds at most its share (this bound over the number of connections): its
    // socket takes no more and the oldest values of its queue go.
    qint64 outputBytes = 64 * 1024 * 1024;
    // Topics one connection may enable.
    int topicsPerConnection = 4096;
    int topicNameLength = 256;
    int clientNameLength = 1024;
    // Bytes of unfinished incoming messages, all connections together. Past it the connections
    // that began the largest unfinished messages last are dropped until it holds again.
    qint64 inputBytes = 128 * 1024 * 1024;
    // Bytes of the last values kept for state topics, all together. A value that would pass it
    // is not kept (and the older value of its topic is forgotten).
    qint64 keptBytes = 64 * 1024 * 1024;
};

// Routes published values between the connected clients, keeps the subscriber set of every
// topic and the last value of state topics, and publishes the set of connected clients.
class BusServer : public QObject {
    Q_OBJECT
public:
    explicit BusServer(const Limits& limits = Limits(), QObject* parent = nullptr);
    ~BusServer() override;

    // Listens on TCP at address:port (0 picks a free port) and on the local socket named after
    // the port. False, with the reason in error, when TCP listening fails.
    bool listen(const QHostAddress& address, quint16 port, QString* error);
    QHostAddress address() const;
    quint16 port() const;

private:
    struct Connection {
        quint64 id = 0;
        // Reset (the descriptor closed) once the connection is closed.
        std::unique_ptr<zel::rpc::wire::FrameSocket> socket;
        zel::rpc::ClientInfo info;
        QByteArray senderFields; // info as a Deliver carries it, encoded once
        // The client runs on this host: its send times are on the server's clock.
        bool onThisHost = false;
        bool badStampReported = false; // a send time it gave was not taken; said once
        // Its values are as old as the arrival of their first byte (for a client on this host,
        // bounded from the read: SameHostLeadNs in BusServer.cpp). The kernel's receive time of
        // a read is that of its newest bytes (queued segments are merged), which a stall of the
        // server makes younger than the first ones, and a local socket has none; what is known
        // for certain is when the kernel last held nothing of the connection's input.
        qint64 emptyAt = 0; // the last time the kernel held no input of it (clockNow())
        // A read found a backlog (BacklogBytes): what the kernel held back behind it, in the
        // sender's queue, counts as old as the backlog, whatever a moment's empty socket says,
        // until two watches in a row find the socket empty with nothing read in between.
        bool held = false;
        qint64 quietAt = -1;      // the last watch that found it empty while held; -1: none
        qint64 quietReceived = 0; // received at that watch
        qint64 received = 0;      // bytes handed to the reader, ever
        // The bytes of the stream from the end of the entry before up to end (offsets counted
        // in received) arrived no earlier than at.
        struct Arrival {
            qint64 end;
            qint64 at;
        };
        std::deque<Arrival> arrivals; // of the bytes the reader holds, oldest first
        qint64 firstByteAt = 0;       // of the message being handled
        zel::rpc::wire::Reader reader;
        QSet<QString> topics;     // topics whose values it receives
        QSet<QString> infoTopics; // topics whose subscriber set it follows
        OutQueue queue;           // what its socket does not take yet
        bool kernelFull = false;  // the last write left bytes the kernel did not take
        bool tcp = false;         // over TCP, not the local socket
        qint64 frameBytes = 0;    // the size of the messages that went out lately (moving average)
        int unsentBound = 0;      // bytes the kernel holds unsent for it at most; 0: its own sizing
        qint64 outputCounted = 0; // its part of m_outputBytes
        bool turnWaiting = false; // in m_turns: its reader holds messages for another turn
        quint64 dropped = 0;
        quint64 droppedReported = 0;
        qint64 lastDropReport = -1; // never
        bool serverBehind = false;  // the last drop was the server's delay, not the client's
        qint64 inputHeld = 0;       // bytes of unfinished messages, counted in m_inputHeld
        quint64 inputSince = 0;     // order in which its unfinished message began
        bool closed = false;
        bool pendingFlush = false;
    };

    // A listening socket whose connections the server accepts itself: accepting stops while
    // the process has no descriptor (or memory) left, says so once, and resumes once a
    // connection closes or a second has passed.
    struct Listener {
        int fd = -1;
        QSocketNotifier* notifier = nullptr;
        bool local = false;
        bool blocked = false;
        // The last time no connection waited to be accepted: one accepted later was made, and
        // sent its first byte, after it.
        qint64 emptyAt = 0;
    };

    struct LastValue {
        QByteArray frame;
        quint64 publisher = 0;
    };

    bool openLocal(QString* error);
    void watch(Listener& listener, int fd, bool local);
    void accept(Listener& listener);
    void keepListening();
    void holdInput(Connection* c);
    void keepLast(const QString& topic, const QByteArray& frame, quint64 publisher);
    // madeAfter: when the listener last held no connection, before this one was made.
    void addConnection(int fd, const zel::rpc::ClientInfo& info, qint64 madeAfter, bool local);
    void onReadyRead(Connection* c);
    // One read of c's socket into its reader, noting when its bytes arrived at the earliest.
    zel::rpc::wire::FrameSocket::ReadResult readInput(Connection* c);
    // The earliest arrival of the message whose body ends the bytes c's reader has consumed.
    qint64 arrivalOf(Connection* c, int bodySize);
    // Notes, for every client and for the listeners, whether the kernel holds input for it now:
    // bytes that come later arrived after now. Every WatchMs while the server is behind; once a
    // watch finds every socket empty and nothing came since the one before, the server is idle:
    // the timer stops, and the event loop's wait stands in for it (aboutToBlock(), woken()).
    void watchInput();
    // One poll of the listeners and every connection; marks those that hold nothing as empty at
    // now. Whether any holds input.
    bool pollInput(qint64 now);
    // Idle, the event loop is about to wait: every socket is seen empty now, and what comes
    // during the wait arrived after it began (see woken()).
    void aboutToBlock();
    // The first input after an idle wait: it arrived no earlier than when the wait began, and no
    // earlier than its wake-up, which is now less the time the thread waited to run since
    // (the scheduler's account) unless the process was stopped meanwhile. The server then
    // watches again.
    void woken();
    qint64 runDelay() const; // this thread's time waiting to run, ever (ns); -1 unknown
    void handleInput(Connection* c);
    void serveTurns();
    void handle(Connection* c, zel::rpc::wire::Message& m);
    void onHello(Connection* c, const QString& name);
    void onEnable(Connection* c, const QString& name, bool on);
    void onPublish(Connection* c, const zel::rpc::wire::PublishView& publish);
    void drop(Connection* c, const QString& why);
    void removeConnection(Connection* c);

    // Queues frame for c; key and publisher as OutQueue::push() takes them.
    void enqueue(Connection* c, const QByteArray& frame,
                 OutQueue::Policy policy = OutQueue::Policy::Drop, const QString& key = QString(),
                 quint64 publisher = 0);
    void flush(Connection* c);
    // Bounds what the kernel holds unsent for c by the size of what goes out to it lately.
    void boundUnsent(Connection* c);
    // Brings c's part of m_outputBytes up to date.
    void account(Connection* c);
    // What one connection may hold while all of them together hold more than outputBytes;
    // -1 while they do not.
    qint64 outputShare() const;
    void writeOut(Connection* c);
    void flushPending();
    void reportDrops(Connection* c, bool force);

    void notifySubscribers(const QString& topic);
    void sendInfo(Connection* c, const QString& topic);
    zel::rpc::ClientInfoSet subscribersOf(const QString& topic) const;
    // Coalesced: at most one client list goes out per ClientsInterval.
    void publishClientsConnected();
    void sendClientsConnected();
    QByteArray clientsConnectedFrame() const;

    // Whether a topic is routed, whether its last value is kept, and whether a newer value
    // replaces an older one still waiting for a subscriber: one lookup per value.
    struct TopicRules {
        bool known;
        bool keepLast;
        bool latest;
    };
    TopicRules rulesOf(const QString& name) const;
    bool knownTopic(const QString& name) const;
    QString describe(const Connection* c) const;

    Limits m_limits;
    QTcpServer* m_tcp = nullptr; // listens only; its connections are accepted by m_tcpListener
    Listener m_tcpListener;
    Listener m_localListener;
    quint64 m_nextId = 1;
    std::unordered_map<quint64, std::unique_ptr<Connection>> m_connections;
    // Closed connections wait here until control is back in the event loop: a connection may be
    // dropped while one of its own messages is being handled.
    std::vector<std::unique_ptr<Connection>> m_closed;
    // Connections written to since the last flushPending().
    std::vector<quint64> m_pendingFlush;
    // Connections whose reader holds messages beyond their last turn; served from the event
    // loop, beside the ones whose sockets are ready.
    std::vector<quint64> m_turns;
    quint64 m_deliveries = 0; // messages queued for receivers, ever
    // Drop reports of all connections together in the current second: many slow subscribers
    // write no more log lines a second than a few; a report held back comes later, its count whole.
    qint64 m_dropReportSecond = -1;
    int m_dropReports = 0;
    qint64 m_outputBytes = 0; // queued and in sockets, all connections together
    bool m_outputOver = false;
    QHash<QString, QSet<Connection*>> m_subscribers;
    QHash<QString, QSet<Connection*>> m_followers;
    QHash<QString, LastValue> m_last;
    qint64 m_keptBytes = 0;
    QSet<QString> m_notKept; // topics whose last value is over the bound, reported once
    qint64 m_inputHeld = 0;
    quint64 m_inputOrder = 0;
    QTimer* m_clientsTimer = nullptr;
    QTimer* m_watchTimer = nullptr; // runs watchInput()
    bool m_idle = false;
    qint64 m_receivedAtWatch = -1; // m_received at the last watch
    qint64 m_received = 0;         // bytes read from all clients and connections accepted, ever
    // Idle: when the event loop's wait began, all sockets empty; -1 while not waiting.
    qint64 m_blockedAt = -1;
    qint64 m_runDelayAtBlock = -1;
    unsigned m_continuedAtBlock = 0;
    int m_schedstat = -1; // this thread's scheduler account in /proc
    // watchInput()'s poll set and the connection of each entry after the listeners', kept to
    // be reused.
    std::vector<pollfd> m_watchedFds;
    std::vector<Connection*> m_watched;
    qint64 m_lastClientsMs = -1;
    zel::rpc::ClientInfo m_self;
};

} // namespace busserver
