#pragma once

#include "zel/rpc/ClientInfo.h"

#include <QByteArray>
#include <QString>

// Framing of the bus connection between a client and the server.
//
// Each message is a 4-byte big-endian length N followed by N bytes of body (N <= MaxBodySize).
// The body is a QDataStream (Qt_5_15, big endian): a quint8 kind, then the fields of that kind:
//   Hello   (1, client -> server)  QString name
//   Enable  (2, client -> server)  QString topic, bool on
//   Publish (3, client -> server)  QString topic, qint64 sent, QByteArray payload
//   Stamped (4, client -> server)  QString topic, qint64 sent, QByteArray payload
//   Deliver (11, server -> client) QString topic, ClientInfo sender, qint64 sent,
//                                  QByteArray payload
//   Info    (12, server -> client) QString topic, ClientInfoSet subscribers
//   Clock   (13, server -> client) qint64 asked, qint64 answered
// A body must decode exactly: trailing bytes, a short body or an unknown kind are errors.
// The payload holds the topic's arguments; the framing never looks inside it.
//
// sent is when the value was sent, in nanoseconds of a monotonic clock (std::chrono::
// steady_clock), so that a receiver ages a command from its sending rather than from when a
// stalled process got to it. A Publish carries the publisher's own clock at the publish call. A
// Stamped is a Publish whose sent is that moment on the server's host's clock, as the client's
// clock exchange (below) estimates it. A Deliver carries the server's host's clock: when the
// value's first byte reached the server's host (no later, however long the server took to get to
// it), or the publisher's stamp where that is earlier (a publisher on the server's host, whose
// clock is the server's, or a Stamped value). For a publisher on the server's host, when it
// wrote into its socket is not known to the server: the arrival is bounded by the read of the
// first byte and by a short lead past the last time the server saw the socket empty before it, so
// that an honest stamp goes on as it came. So a publisher's clock, however wrong, can make its
// value older than its arrival, never younger (on the server's host, never by more than the
// lead). Any value decodes; what a receiver makes of it
// is receivedStamp(): a stamp that is not from its own host's clock, is not positive or lies in
// its future counts as the time of receipt, so that no stamp makes a value look younger than it
// is.
//
// The clock exchange, for a client on another host: the client asks with a Publish on the topic
// ClockTopic, its sent the client's clock; the server answers that connection alone with a Clock
// whose asked is the request's sent as it came and answered the server's clock as it answered.
// From the answers the client learns its offset to the server's clock (ClockOffset), and from
// the first answer of a connection on it sends its values as Stamped. Peers that do not know the
// exchange are not troubled by it: such a server ignores the request as a value of an unknown
// topic and never answers, so its clients go on sending Publish; a server answers only a client
// that asked, and sends no Clock unasked.

namespace zel::rpc::wire {

enum class Kind : quint8 {
    Hello = 1,
    Enable = 2,
    Publish = 3,
    Stamped = 4,
    Deliver = 11,
    Info = 12,
    Clock = 13,
};

constexpr quint32 MaxBodySize = 64u * 1024u * 1024u;
constexpr int HeaderSize = 4;
// The topic of a clock request; no catalogue topic can have this name.
constexpr const char ClockTopic[] = "~clock";

struct Message {
    Kind kind = Kind::Hello;
    QString name;          // Hello
    QString topic;         // Enable, Publish, Deliver, Info
    bool on = false;       // Enable
    QByteArray payload;    // Publish, Stamped, Deliver
    qint64 sent = 0;       // Publish, Stamped, Deliver: the send time (see the top); Clock: asked
    qint64 answered = 0;   // Clock
    ClientInfo sender;     // Deliver
    ClientInfoSet clients; // Info
};

// The largest Publish body (length header not counted) that the server passes on from a client
// announced as senderName. The server stamps each value with its sender (address as text, port,
// name) into a Deliver, which must fit MaxBodySize as well; a larger value gets the sender
// dropped. The address is counted at its longest form.
quint32 maxPublishBody(const QString& senderName);

// Now on this host's monotonic clock, in nanoseconds: the stamp of a value sent now.
qint64 clockNow();
// The send time a receiver at now records for a value stamped sent: the stamp when it is on the
// receiver's clock (sameHost) and lies in (0, now), else now, the time of receipt. The server
// passes a value's arrival as now, so that no stamp makes a value younger than that.
qint64 receivedStamp(qint64 sent, bool sameHost, qint64 now);

// A client's estimate of its offset to the server's clock (the server's clock minus its own),
// from the answers to its clock requests. Each answer bounds the offset: the server answered
// after the request was sent, so offset <= answered - asked; the answer was read, at received,
// after the server gave it, so offset >= answered - received. The estimate is the upper bound of
// the answer with the shortest round trip (received - asked) of the last Samples: a value it
// stamps is never stamped earlier than its sending, so that no estimate makes a live command
// look stale, and later by at most that round trip (the server then takes the value's arrival
// where it is earlier). Older answers leave the window, so that the two clocks' drift does not
// add up. No I/O, no locks: used on the client's thread.
class ClockOffset {
public:
    static constexpr int Samples = 8;

    // Takes an answer; false, and nothing kept, when it cannot answer a request of this client's
    // clock: asked not in (0, received], or answered not positive.
    bool add(qint64 asked, qint64 answered, qint64 received);
    bool known() const { return m_count > 0; }
    // Only when known().
    qint64 offset() const { return best().offset; }
    qint64 roundTrip() const { return best().roundTrip; }
    void clear() { m_count = m_next = 0; }

private:
    struct Sample {
        qint64 roundTrip;
        qint64 offset;
    };
    const Sample& best() const;
    Sample m_samples[Samples] = {};
    int m_count = 0;
    int m_next = 0;
};

// Whether the peer of the connected socket fd runs on this host, and so shares its monotonic
// clock: a Unix socket, or TCP from a loopback address or from the connection's own address.
bool peerOnThisHost(int fd);

// Complete frames (length header included), ready to write to the connection.
QByteArray encode(const Message& message);
QByteArray encodeHello(const QString& name);
QByteArray encodeEnable(const QString& topic, bool on);
QByteArray encodePublish(const QString& topic, const QByteArray& payload, qint64 sent = clockNow());
QByteArray encodeDeliver(const QString& topic, const ClientInfo& sender, const QByteArray& payload,
                         qint64 sent = clockNow());
// A Publish frame built in place, so that a large value is not copied once more into its frame:
// beginPublish writes the frame up to the payload's length field, with room reserved for a
// payload of payloadSize bytes; the payload's bytes are then appended to the frame, and
// endPublish(frame, at), with at the frame's size that beginPublish gave, fills in both
// lengths. The result is encodePublish(topic, payload, sent) of a payload that is not null.
QByteArray beginPublish(const QString& topic, int payloadSize, qint64 sent = clockNow());
void endPublish(QByteArray& frame, int at);
QByteArray encodeInfo(const QString& topic, const ClientInfoSet& clients);
// A clock request (a Publish on ClockTopic) asked at this client's clock, and its answer.
QByteArray encodeClockRequest(qint64 asked = clockNow());
QByteArray encodeClock(qint64 asked, qint64 answered);
// Makes a whole Publish frame a Stamped one in place, its sent moved by offset onto the server's
// clock (held at the ends of qint64 rather than wrapped). False, the frame unchanged, for any
// other frame.
bool stampOnServerClock(QByteArray& frame, qint64 offset);

// The sender's fields of a Deliver (address as text, port, name), encoded once per sender.
QByteArray encodeSender(const ClientInfo& sender);

// A Publish body taken apart without copying its payload, so that the server can pass the value
// on as it came. The fields point into the body and are valid as long as it is.
struct PublishView {
    QString topic;
    QByteArray topicField;   // the topic as encoded, length included
    QByteArray payloadField; // the payload as encoded, length included
    int payloadSize = 0;
    qint64 sent = 0;          // the publisher's stamp, as it came
    bool serverClock = false; // a Stamped: sent is on the server's clock
};
// True when body is a well-formed Publish or Stamped (exactly what decodeBody accepts as one);
// false says nothing more: decodeBody tells what is wrong with it.
bool splitPublish(const char* body, int size, PublishView& out);
// The same frame as encodeDeliver(topic, sender, payload, sent) of that value, with
// senderFields from encodeSender(sender).
QByteArray deliverFromPublish(const PublishView& publish, const QByteArray& senderFields,
                              qint64 sent);

// Decodes one body (without its length header). On failure returns false and, when error is
// given, says why.
bool decodeBody(const char* data, int size, Message& out, QString* error = nullptr);

// Incremental decoder of a byte stream: append whatever arrived, then call next() until it stops
// returning Result::Message. Once it has reported an error it stays in error; the stream cannot be
// resynchronised and the connection should be closed.
class Reader {
public:
    enum class Result { Message, NeedMore, Error };

    explicit Reader(quint32 maxBodySize = MaxBodySize) : m_maxBodySize(maxBodySize) {}

    void append(const char* data, qint64 size);
    // Takes over the bytes without a copy when nothing else is buffered.
    void append(const QByteArray& bytes);
    // Reading straight into the buffer: room(n) gives space for up to n bytes behind what is
    // buffered (null once in error), commit(got) then keeps the got bytes of it that were
    // filled. Nothing else may be called in between.
    char* room(int size);
    void commit(int size);

    Result next(Message& out);
    // The next body as it stands in the buffer, without decoding it; valid until the next call
    // of append() or next*(). The caller judges it (decodeBody) and, when it is bad, should
    // close the connection: the reader does not know.
    Result nextBody(const char*& body, int& size);

    bool hasError() const { return !m_error.isEmpty(); }
    QString errorString() const { return m_error; }
    // Bytes received but not yet consumed as messages.
    qint64 buffered() const { return m_buffer.size() - m_offset; }

private:
    // A Deliver as decodeBody() reads it, with the sender taken from the last one when it is
    // the same; false for anything else.
    bool decodeDeliver(const char* body, int size, Message& out);

    QByteArray m_lastSenderFields;
    ClientInfo m_lastSender;
    QByteArray m_lastTopicField;
    QString m_lastTopic;
    int m_filled = 0; // bytes buffered before room()
    QByteArray m_buffer;
    int m_offset = 0;
    quint32 m_maxBodySize;
    QString m_error;
};

// Local transport: a Unix stream socket in the abstract namespace (no file, so it is reachable from
// any mount namespace on the host) named "valdrimo-bus-<port>" after the server's TCP port.
QByteArray localSocketName(int port);
// A listening, non-blocking socket for the server; -1 on failure with the reason in error.
int listenLocal(int port, QString* error = nullptr);
// A connected, non-blocking socket for a client; -1 when no server listens (use TCP then).
int connectLocal(int port, QString* error = nullptr);

} // namespace zel::rpc::wire
