/*
 * Builds and parses bus frames: a quint32 big-endian body length, then a body whose first byte is
 * the message kind. Publish, deliver and clock frames are built and taken apart by hand in exactly
 * QDataStream's Qt_5_15 big-endian byte form, since they carry every message. Hello, enable and
 * info frames go through FrameWriter and QDataStream. Reader gathers socket bytes, cuts frames by
 * length against a limit, and tries its cached deliver decoder before falling back to decodeBody.
 * The rest samples clock offsets, tells whether a peer is on this host, and opens
 * abstract-namespace Unix sockets.
 */
#include "zel/rpc/Wire.h"

#include <QDataStream>
#include <QHostAddress>
#include <QtEndian>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zel::rpc::wire {

namespace {

// Writes a frame with a placeholder length, then fills the length in once the body is known.
class FrameWriter {
public:
    FrameWriter(Kind kind, int sizeHint) : m_stream(&m_frame, QIODevice::WriteOnly) {
        // The 64 extra bytes cover the header, the kind byte and small misses in the caller's
        // hint.
        m_frame.reserve(sizeHint + 64);
        m_stream.setVersion(QDataStream::Qt_5_15);
        m_stream.setByteOrder(QDataStream::BigEndian);
        m_stream << quint32(0) << quint8(kind);
    }
    QDataStream& stream() { return m_stream; }
    QByteArray finish() {
        // The buffer device is closed before m_frame is patched directly and returned. The length
        // counts everything after the header, the kind byte included.
        m_stream.device()->close();
        qToBigEndian<quint32>(quint32(m_frame.size() - HeaderSize), m_frame.data());
        return m_frame;
    }

private:
    QByteArray m_frame;
    QDataStream m_stream;
};

int textSize(const QString& s) {
    // A 4-byte length prefix plus 2 bytes per UTF-16 unit: "abc" takes 10 bytes.
    return s.size() * 2 + 4;
}

// The fields as QDataStream (Qt_5_15, big endian) writes and reads them, without its machinery:
// these are on the path of every message.
constexpr quint32 NullField = 0xffffffffu;

// A number (quint32, or the qint64 of a send time).
template <typename Number> void appendNumber(QByteArray& out, Number n) {
    char bytes[sizeof n];
    qToBigEndian<Number>(n, bytes);
    out.append(bytes, int(sizeof n));
}

void appendText(QByteArray& out, const QString& text) {
    // Null text gets 0xffffffff and empty text gets 0, as QDataStream writes them, so a reader can
    // tell the two apart.
    if (text.isNull()) {
        appendNumber(out, NullField);
        return;
    }
    // The prefix counts bytes, not characters: five UTF-16 units are written as 10.
    appendNumber(out, quint32(text.size()) * 2u);
    const int at = out.size();
    out.resize(at + text.size() * 2);
    qToBigEndian<quint16>(text.utf16(), text.size(), out.data() + at);
}

void appendBytes(QByteArray& out, bool null, const char* data, int size) {
    if (null) {
        appendNumber(out, NullField);
        return;
    }
    // Null byte arrays get the same 0xffffffff marker as null text.
    appendNumber(out, quint32(size));
    out.append(data, size);
}

void setLength(QByteArray& frame) {
    // Patches the length field at the front once the body is complete. It must run after the last
    // append.
    qToBigEndian<quint32>(quint32(frame.size() - HeaderSize), frame.data());
}

// A number of the body (quint32, or the qint64 of a send time).
template <typename Number> bool readNumber(const char* body, int size, int& at, Number& n) {
    // Checks the room first, so at and n stay unchanged when the body is too short.
    if (size - at < int(sizeof n))
        return false;
    n = qFromBigEndian<Number>(body + at);
    at += int(sizeof n);
    return true;
}

// A length-prefixed field that fits in the body: its length in bytes, 0 when null. False where
// QDataStream would fail.
bool readField(const char* body, int size, int& at, int& bytes, bool& null) {
    quint32 length = 0;
    if (!readNumber(body, size, at, length))
        return false;
    null = length == NullField;
    // The comparison is unsigned, so a huge length never turns into a negative int that would
    // pass.
    if (!null && length > quint32(size - at))
        return false;
    bytes = null ? 0 : int(length);
    return true;
}

// Text may be null to skip the characters.
bool readText(const char* body, int size, int& at, QString* text) {
    int bytes = 0;
    bool null = false;
    // An odd byte count cannot hold UTF-16 text and is refused, as QDataStream refuses it.
    if (!readField(body, size, at, bytes, null) || (bytes & 1))
        return false;
    // With a null text pointer the characters are only skipped, which is how callers find field
    // ends without building a string.
    if (text && null) {
        *text = QString();
    } else if (text) {
        *text = QString(bytes / 2, Qt::Uninitialized);
        qFromBigEndian<quint16>(body + at, bytes / 2, text->data());
    }
    at += bytes;
    return true;
}

bool skipBytes(const char* body, int size, int& at, int* length) {
    bool null = false;
    // The length is 0 for a null field, so at moves past only the 4-byte marker.
    if (!readField(body, size, at, *length, null))
        return false;
    at += *length;
    return true;
}

bool fail(QString* error, const QString& why) {
    if (error)
        *error = why;
    return false;
}

} // namespace

// Delivering a publish adds the sender's fields to its body. A publish must therefore leave room
// for the longest address text (64 × 2 + 4 = 132), a 4-byte port and the name's text. For the name
// "cam" that is 132 + 4 + 10 = 146 bytes below MaxBodySize.
quint32 maxPublishBody(const QString& senderName) {
    constexpr int LongestAddressText = 64; // an IPv6 address with a scope
    const int stamp = (LongestAddressText * 2 + 4) + int(sizeof(qint32)) + textSize(senderName);
    return MaxBodySize - quint32(stamp);
}

qint64 clockNow() {
    // A steady clock in nanoseconds: it never jumps with wall-clock changes, and is only
    // comparable between processes on one host.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qint64 receivedStamp(qint64 sent, bool sameHost, qint64 now) {
    // The sender's time is kept only from the same host, and only when it is positive and earlier
    // than now. With sent 500 and now 400, the result is 400.
    return sameHost && sent > 0 && sent < now ? sent : now;
}

bool ClockOffset::add(qint64 asked, qint64 answered, qint64 received) {
    // Refuses unset times and answers that arrive before their request, which would give a
    // negative round trip.
    if (asked <= 0 || asked > received || answered <= 0)
        return false;
    // Both positive: no difference overflows.
    m_samples[m_next] = Sample{received - asked, answered - asked};
    // A ring of Samples slots: m_next wraps and overwrites the oldest, while m_count stops at
    // Samples.
    m_next = (m_next + 1) % Samples;
    m_count = qMin(m_count + 1, Samples);
    return true;
}

const ClockOffset::Sample& ClockOffset::best() const {
    const Sample* best = &m_samples[0];
    // Picks the filled slot with the shortest round trip. On a tie the earlier slot wins.
    for (int i = 1; i < m_count; ++i)
        if (m_samples[i].roundTrip < best->roundTrip)
            best = &m_samples[i];
    return *best;
}

bool peerOnThisHost(int fd) {
    sockaddr_storage peer{}, own{};
    socklen_t peerLength = sizeof peer, ownLength = sizeof own;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0)
        return false;
    // A Unix socket is always local.
    if (peer.ss_family == AF_UNIX)
        return true;
    // Any family other than Unix and IP counts as remote.
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)
        return false;
    QHostAddress peerAddress(reinterpret_cast<const sockaddr*>(&peer));
    QHostAddress ownAddress(reinterpret_cast<const sockaddr*>(&own));
    // An IPv4 peer of an IPv6 socket comes as ::ffff:a.b.c.d.
    bool ok = false;
    const quint32 v4 = peerAddress.toIPv4Address(&ok);
    if (ok)
        peerAddress.setAddress(v4);
    const quint32 ownV4 = ownAddress.toIPv4Address(&ok);
    if (ok)
        ownAddress.setAddress(ownV4);
    // Local means loopback, or the peer address equals this socket's own address.
    return peerAddress.isLoopback() || (!peerAddress.isNull() && peerAddress == ownAddress);
}

QByteArray encodeHello(const QString& name) {
    FrameWriter w(Kind::Hello, textSize(name));
    w.stream() << name;
    return w.finish();
}

QByteArray encodeEnable(const QString& topic, bool on) {
    FrameWriter w(Kind::Enable, textSize(topic) + 1);
    // The on flag is written as one byte, which decodeBody requires to be 0 or 1.
    w.stream() << topic << on;
    return w.finish();
}

QByteArray encodePublish(const QString& topic, const QByteArray& payload, qint64 sent) {
    QByteArray frame;
    frame.reserve(HeaderSize + 1 + textSize(topic) + 8 + 4 + payload.size());
    // The resize leaves room for the length, which setLength fills in at the end.
    frame.resize(HeaderSize);
    frame.append(char(Kind::Publish));
    appendText(frame, topic);
    appendNumber(frame, sent);
    // A null payload keeps its 0xffffffff marker, so the receiver gets a null array rather than an
    // empty one.
    appendBytes(frame, payload.isNull(), payload.constData(), payload.size());
    setLength(frame);
    return frame;
}

// The payload length is written as 0 for now. The caller appends the payload and then calls
// endPublish with the size this frame had when returned. If that size is 40 and 12 bytes are
// appended, endPublish writes 12 into bytes 36 to 39.
QByteArray beginPublish(const QString& topic, int payloadSize, qint64 sent) {
    QByteArray frame;
    frame.reserve(HeaderSize + 1 + textSize(topic) + 8 + 4 + qMax(0, payloadSize));
    frame.resize(HeaderSize);
    frame.append(char(Kind::Publish));
    appendText(frame, topic);
    appendNumber(frame, sent);
    appendNumber(frame, quint32(0));
    return frame;
}

void endPublish(QByteArray& frame, int at) {
    // The payload length sits in the 4 bytes just before at. After it is patched, the frame length
    // is set.
    qToBigEndian<quint32>(quint32(frame.size() - at), frame.data() + at - 4);
    setLength(frame);
}

// The same byte form as ClientInfo's operator<<, so decodeDeliver can read these fields back with
// that operator.
QByteArray encodeSender(const ClientInfo& sender) {
    const QString address = sender.address.isNull() ? QString() : sender.address.toString();
    QByteArray fields;
    fields.reserve(textSize(address) + 4 + textSize(sender.name));
    appendText(fields, address);
    // Going through qint32 keeps the bits of a negative port, as operator<< writes it.
    appendNumber(fields, quint32(qint32(sender.port)));
    appendText(fields, sender.name);
    return fields;
}

QByteArray encodeDeliver(const QString& topic, const ClientInfo& sender, const QByteArray& payload,
                         qint64 sent) {
    const QByteArray senderFields = encodeSender(sender);
    QByteArray frame;
    frame.reserve(HeaderSize + 1 + textSize(topic) + senderFields.size() + 8 + 4 + payload.size());
    frame.resize(HeaderSize);
    frame.append(char(Kind::Deliver));
    appendText(frame, topic);
    frame.append(senderFields);
    appendNumber(frame, sent);
    appendBytes(frame, payload.isNull(), payload.constData(), payload.size());
    setLength(frame);
    return frame;
}

// topicField and payloadField are views into body, with no copy, so body must outlive out. Both
// Publish and Stamped bodies are accepted, and serverClock records which one it was.
bool splitPublish(const char* body, int size, PublishView& out) {
    int at = 1;
    if (size < 1 ||
        (quint8(body[0]) != quint8(Kind::Publish) && quint8(body[0]) != quint8(Kind::Stamped)))
        return false;
    out.serverClock = quint8(body[0]) == quint8(Kind::Stamped);
    const int topicAt = at;
    if (!readText(body, size, at, &out.topic))
        return false;
    out.topicField = QByteArray::fromRawData(body + topicAt, at - topicAt);
    if (!readNumber(body, size, at, out.sent))
        return false;
    const int payloadAt = at;
    int payloadSize = 0;
    // at must land exactly on the end: trailing bytes are refused.
    if (!skipBytes(body, size, at, &payloadSize) || at != size)
        return false;
    out.payloadField = QByteArray::fromRawData(body + payloadAt, at - payloadAt);
    out.payloadSize = payloadSize;
    return true;
}

// Copies the raw topic and payload fields unchanged, so neither is decoded again. The sender's
// fields and a new send time go between them.
QByteArray deliverFromPublish(const PublishView& publish, const QByteArray& senderFields,
                              qint64 sent) {
    QByteArray frame;
    frame.reserve(HeaderSize + 1 + publish.topicField.size() + senderFields.size() + 8 +
                  publish.payloadField.size());
    frame.resize(HeaderSize);
    frame.append(char(Kind::Deliver));
    frame.append(publish.topicField.constData(), publish.topicField.size());
    frame.append(senderFields);
    appendNumber(frame, sent);
    frame.append(publish.payloadField.constData(), publish.payloadField.size());
    setLength(frame);
    return frame;
}

QByteArray encodeInfo(const QString& topic, const ClientInfoSet& clients) {
    // 64 bytes per client is only a reservation guess.
    FrameWriter w(Kind::Info, textSize(topic) + int(clients.size()) * 64);
    w.stream() << topic << clients;
    return w.finish();
}

QByteArray encodeClockRequest(qint64 asked) {
    // A clock request is a publish on ClockTopic with a null payload, carrying the request time in
    // its sent field.
    return encodePublish(QString::fromLatin1(ClockTopic), QByteArray(), asked);
}

QByteArray encodeClock(qint64 asked, qint64 answered) {
    QByteArray frame;
    frame.reserve(HeaderSize + 1 + 16);
    frame.resize(HeaderSize);
    frame.append(char(Kind::Clock));
    appendNumber(frame, asked);
    appendNumber(frame, answered);
    setLength(frame);
    return frame;
}

// Checks the whole frame in place: the header length must equal the body size and the kind must be
// Publish. On success the kind becomes Stamped and sent moves by offset. On failure the frame is
// left untouched.
bool stampOnServerClock(QByteArray& frame, qint64 offset) {
    const int size = frame.size();
    if (size < HeaderSize + 1 ||
        qFromBigEndian<quint32>(frame.constData()) != quint32(size - HeaderSize) ||
        quint8(frame.at(HeaderSize)) != quint8(Kind::Publish))
        return false;
    const char* body = frame.constData() + HeaderSize;
    int at = 1;
    qint64 sent = 0;
    if (!readText(body, size - HeaderSize, at, nullptr) ||
        !readNumber(body, size - HeaderSize, at, sent))
        return false;
    const int sentEnd = at;
    int payloadSize = 0;
    if (!skipBytes(body, size - HeaderSize, at, &payloadSize) || at != size - HeaderSize)
        return false;
    qint64 moved = 0;
    // On overflow the time sticks at the qint64 limit on the offset's side: a sent time 5 below
    // the maximum plus an offset of 10 gives the maximum.
    if (__builtin_add_overflow(sent, offset, &moved))
        moved =
            offset > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    char* data = frame.data();
    data[HeaderSize] = char(Kind::Stamped);
    // sentEnd is just past the 8-byte time, so the time starts 8 bytes before it.
    qToBigEndian<qint64>(moved, data + HeaderSize + sentEnd - int(sizeof moved));
    return true;
}

QByteArray encode(const Message& m) {
    switch (m.kind) {
    case Kind::Hello:
        return encodeHello(m.name);
    case Kind::Enable:
        return encodeEnable(m.topic, m.on);
    case Kind::Publish:
        return encodePublish(m.topic, m.payload, m.sent);
    case Kind::Stamped: {
        // A stamped frame is a publish frame re-marked with a zero offset, so its sent time stays
        // as given.
        QByteArray frame = encodePublish(m.topic, m.payload, m.sent);
        stampOnServerClock(frame, 0);
        return frame;
    }
    case Kind::Deliver:
        return encodeDeliver(m.topic, m.sender, m.payload, m.sent);
    case Kind::Info:
        return encodeInfo(m.topic, m.clients);
    case Kind::Clock:
        return encodeClock(m.sent, m.answered);
    }
    // Reached only for a kind value outside the enum's listed members.
    return QByteArray();
}

bool decodeBody(const char* data, int size, Message& out, QString* error) {
    // out is reset first, so a failed decode never leaves fields from an earlier message.
    out = Message();
    if (size < 1)
        return fail(error, QStringLiteral("empty message"));
    // Wraps the bytes without copying them, and is only used within this call.
    const QByteArray raw = QByteArray::fromRawData(data, size);
    QDataStream in(raw);
    in.setVersion(QDataStream::Qt_5_15);
    in.setByteOrder(QDataStream::BigEndian);

    quint8 kind = 0;
    in >> kind;
    out.kind = Kind(kind);
    switch (out.kind) {
    case Kind::Hello:
        in >> out.name;
        break;
    case Kind::Enable: {
        quint8 on = 0;
        in >> out.topic >> on;
        // Only 0 and 1 are valid flags: a 2 is refused, not read as true.
        if (in.status() == QDataStream::Ok && on > 1)
            return fail(error, QStringLiteral("bad flag %1 in enable").arg(on));
        out.on = on != 0;
        break;
    }
    case Kind::Publish:
    case Kind::Stamped:
        in >> out.topic >> out.sent >> out.payload;
        break;
    case Kind::Deliver:
        in >> out.topic >> out.sender >> out.sent >> out.payload;
        break;
    case Kind::Info:
        in >> out.topic >> out.clients;
        break;
    case Kind::Clock:
        in >> out.sent >> out.answered;
        break;
    default:
        return fail(error, QStringLiteral("unknown message kind %1").arg(kind));
    }
    if (in.status() != QDataStream::Ok)
        return fail(error, QStringLiteral("malformed message of kind %1").arg(kind));
    // A body with bytes left over is refused, and the message gives their count.
    if (!in.atEnd())
        return fail(error, QStringLiteral("%1 trailing bytes in message of kind %2")
                               .arg(size - int(in.device()->pos()))
                               .arg(kind));
    return true;
}

void Reader::append(const char* data, qint64 size) {
    if (hasError() || size <= 0)
        return;
    // Drop consumed bytes now and then rather than after every message: a big read holding many
    // small messages must not be shifted once per message.
    if (m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    } else if (m_offset > 65536 && m_offset > m_buffer.size() / 2) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    m_buffer.append(data, int(size));
}

// Hands out size writable bytes at the end of the buffer, so recv can write straight into it.
// Every call must be followed by commit, which cuts the buffer back to the bytes actually filled.
// Any pointer from nextBody becomes invalid.
char* Reader::room(int size) {
    if (hasError() || size <= 0)
        return nullptr;
    if (m_offset == m_buffer.size()) {
        // Everything was consumed: the next bytes go to the start, into the block that is there.
        m_offset = 0;
        m_filled = 0;
    } else {
        if (m_offset > 65536 && m_offset > m_buffer.size() / 2) {
            m_buffer.remove(0, m_offset);
            m_offset = 0;
        }
        m_filled = m_buffer.size();
    }
    m_buffer.resize(m_filled + size);
    return m_buffer.data() + m_filled;
}

void Reader::commit(int size) {
    // A negative size, from a failed recv, keeps nothing of the room.
    m_buffer.resize(m_filled + qMax(0, size));
}

void Reader::append(const QByteArray& bytes) {
    if (hasError() || bytes.isEmpty())
        return;
    if (m_offset == m_buffer.size()) {
        // When everything was consumed, the bytes are taken over as a whole instead of being
        // appended.
        m_buffer = bytes;
        m_offset = 0;
        return;
    }
    append(bytes.constData(), bytes.size());
}

// Handles only well-formed deliver bodies. Anything else returns false, so decodeBody can decode
// it or explain the error.
bool Reader::decodeDeliver(const char* body, int size, Message& out) {
    int at = 1;
    if (size < 1 || quint8(body[0]) != quint8(Kind::Deliver) || !readText(body, size, at, nullptr))
        return false;
    // A stream of values mostly repeats its topic: its text is made once, not once per message.
    const QByteArray topicField = QByteArray::fromRawData(body + 1, at - 1);
    // The isNull check makes the very first deliver fill the cache.
    if (topicField != m_lastTopicField || m_lastTopicField.isNull()) {
        int textAt = 1;
        QString topic;
        readText(body, size, textAt, &topic);
        m_lastTopic = topic;
        // A deep copy: topicField points into m_buffer, which later reads overwrite.
        m_lastTopicField = QByteArray(topicField.constData(), topicField.size());
    }
    const int senderAt = at;
    quint32 port = 0;
    if (!readText(body, size, at, nullptr) || !readNumber(body, size, at, port) ||
        !readText(body, size, at, nullptr))
        return false;
    const QByteArray senderFields = QByteArray::fromRawData(body + senderAt, at - senderAt);
    qint64 sent = 0;
    if (!readNumber(body, size, at, sent))
        return false;
    // Sender fields that fail to parse return false. decodeBody then reads them with the same
    // operator and reports the error.
    if (senderFields != m_lastSenderFields) {
        // The address text is parsed once per sender, not once per message.
        QDataStream in(senderFields);
        in.setVersion(QDataStream::Qt_5_15);
        ClientInfo sender;
        in >> sender;
        if (in.status() != QDataStream::Ok)
            return false;
        m_lastSender = sender;
        // Also a deep copy, for the same reason as the topic field.
        m_lastSenderFields = QByteArray(senderFields.constData(), senderFields.size());
    }
    const int payloadAt = at;
    int payloadSize = 0;
    if (!skipBytes(body, size, at, &payloadSize) || at != size)
        return false;
    out = Message();
    out.kind = Kind::Deliver;
    out.topic = m_lastTopic;
    out.sender = m_lastSender;
    out.sent = sent;
    // A null marker leaves the payload null. Otherwise the payload bytes are copied out of the
    // buffer.
    if (qFromBigEndian<quint32>(body + payloadAt) != NullField)
        out.payload = QByteArray(body + payloadAt + 4, payloadSize);
    return true;
}

Reader::Result Reader::next(Message& out) {
    const char* body = nullptr;
    int size = 0;
    const Result result = nextBody(body, size);
    if (result != Result::Message)
        return result;
    // What this does not take, decodeBody() takes or explains.
    if (decodeDeliver(body, size, out))
        return Result::Message;
    QString why;
    // A malformed body sets m_error, after which every further call returns Error.
    if (!decodeBody(body, size, out, &why)) {
        m_error = why;
        return Result::Error;
    }
    return Result::Message;
}

// body points into m_buffer and stays valid only until the next append or room. The frame is
// consumed even when its decoding later fails.
Reader::Result Reader::nextBody(const char*& body, int& size) {
    if (hasError())
        return Result::Error;
    const int available = m_buffer.size() - m_offset;
    if (available < HeaderSize)
        return Result::NeedMore;
    const quint32 length = qFromBigEndian<quint32>(m_buffer.constData() + m_offset);
    // Checked before waiting for the bytes, so a damaged or oversized length fails at once instead
    // of buffering up to it. The error is sticky.
    if (length > m_maxBodySize) {
        m_error = QStringLiteral("message of %1 bytes exceeds the limit of %2 bytes")
                      .arg(length)
                      .arg(m_maxBodySize);
        return Result::Error;
    }
    // The comparison is unsigned, so a large length cannot wrap around.
    if (quint32(available - HeaderSize) < length)
        return Result::NeedMore;
    body = m_buffer.constData() + m_offset + HeaderSize;
    size = int(length);
    m_offset += HeaderSize + int(length);
    return Result::Message;
}

QByteArray localSocketName(int port) {
    // Port 5000 gives the name "valdrimo-bus-5000".
    return "valdrimo-bus-" + QByteArray::number(port);
}

namespace {

// Fills addr with the abstract name (a leading zero byte, no terminator) and returns its length.
socklen_t abstractAddress(int port, sockaddr_un& addr) {
    const QByteArray name = localSocketName(port);
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The memset leaves sun_path[0] as 0, which places the name in Linux's abstract namespace: no
    // file is created, and the name goes away with the socket.
    std::memcpy(addr.sun_path + 1, name.constData(), size_t(name.size()));
    // The length counts the leading zero byte and the name, and nothing after them, because the
    // abstract name is exactly these bytes.
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()));
}

int localFail(int fd, QString* error, const char* what) {
    // errno is saved before close, which may change it.
    const int code = errno;
    if (fd >= 0)
        ::close(fd);
    if (error)
        *error = QStringLiteral("%1: %2").arg(QLatin1String(what),
                                              QString::fromLocal8Bit(strerror(code)));
    return -1;
}

} // namespace

int listenLocal(int port, QString* error) {
    // Non-blocking and close-on-exec from the start.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return localFail(fd, error, "socket");
    sockaddr_un addr;
    const socklen_t len = abstractAddress(port, addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0)
        return localFail(fd, error, "bind");
    if (::listen(fd, SOMAXCONN) != 0)
        return localFail(fd, error, "listen");
    return fd;
}

int connectLocal(int port, QString* error) {
    // Each failure step closes the socket through localFail and returns -1.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return localFail(fd, error, "socket");
    sockaddr_un addr;
    const socklen_t len = abstractAddress(port, addr);
    // A Unix socket connects at once or not at all (EAGAIN: the server's backlog is full).
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0)
        return localFail(fd, error, "connect");
    return fd;
}

} // namespace zel::rpc::wire
