// Feeds arbitrary bytes to the bus decoder in arbitrary pieces. Whatever it accepts must encode
// and decode again to the same message. The same bytes taken as one body must get the same
// answer from the full decoder, from the reader's fast path for values, and from the server's
// pass-through of published values; a Publish stamped on the server's clock must decode as the
// same value with only its kind and send time changed.
#include "zel/rpc/Wire.h"

#include <QHostAddress>
#include <QtEndian>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

using namespace zel::rpc::wire;

namespace {

bool same(const Message& a, const Message& b) {
    return a.kind == b.kind && a.name == b.name && a.topic == b.topic && a.on == b.on &&
           a.payload == b.payload && a.sent == b.sent && a.answered == b.answered &&
           a.sender == b.sender && a.clients == b.clients;
}

void check(const Message& m) {
    const QByteArray frame = encode(m);
    Reader again;
    again.append(frame);
    Message back;
    if (again.next(back) != Reader::Result::Message || !same(m, back) || again.buffered() != 0)
        std::abort();
}

void checkBody(const char* body, int size) {
    Message full;
    const bool ok = decodeBody(body, size, full);

    QByteArray frame(HeaderSize, '\0');
    qToBigEndian<quint32>(quint32(size), frame.data());
    frame.append(body, size);
    Reader reader;
    reader.append(frame);
    Message read;
    const bool readOk = reader.next(read) == Reader::Result::Message;
    if (readOk != ok || (ok && !same(full, read)))
        std::abort();

    PublishView publish;
    const bool split = splitPublish(body, size, publish);
    if (split != (ok && (full.kind == Kind::Publish || full.kind == Kind::Stamped)) ||
        (split && publish.serverClock != (full.kind == Kind::Stamped)))
        std::abort();
    // Only a whole Publish frame takes a stamp on the server's clock, and it takes nothing else.
    QByteArray restamped = frame;
    const qint64 offset = qint64(size) * 1'000'003 - 500'000'000;
    if (stampOnServerClock(restamped, offset) != (ok && full.kind == Kind::Publish))
        std::abort();
    if (ok && full.kind == Kind::Publish) {
        Message moved;
        qint64 sent = 0;
        if (__builtin_add_overflow(full.sent, offset, &sent))
            sent = offset > 0 ? std::numeric_limits<qint64>::max()
                              : std::numeric_limits<qint64>::min();
        Message expected = full;
        expected.kind = Kind::Stamped;
        expected.sent = sent;
        if (!decodeBody(restamped.constData() + HeaderSize, size, moved) || !same(expected, moved))
            std::abort();
    } else if (restamped != frame) {
        std::abort();
    }
    if (split) {
        const zel::rpc::ClientInfo sender(QHostAddress(QStringLiteral("::1")), 7,
                                          QStringLiteral("x"));
        // The server passes the stamp on, or puts the time of receipt in its place.
        const qint64 now = clockNow();
        const qint64 passed = receivedStamp(publish.sent, size % 2 == 0, now);
        if (passed > now ||
            (size % 2 == 0 && publish.sent > 0 && publish.sent <= now && passed != publish.sent))
            std::abort();
        if (publish.topic != full.topic || publish.sent != full.sent ||
            publish.payloadSize != full.payload.size() ||
            deliverFromPublish(publish, encodeSender(sender), passed) !=
                encodeDeliver(full.topic, sender, full.payload, passed))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    checkBody(reinterpret_cast<const char*>(data) + 1, int(size) - 1);
    // The first byte picks the piece size, so that every split of the stream gets tried.
    const size_t piece = size_t(data[0] % 16) + 1;
    ++data;
    --size;
    if (size == 0)
        return 0;
    // A small limit lets the fuzzer reach the size check without huge inputs.
    Reader reader((data[0] & 1) ? 4096u : MaxBodySize);
    for (size_t at = 0; at < size; at += piece) {
        const char* bytes = reinterpret_cast<const char*>(data) + at;
        const int n = int(std::min(piece, size - at));
        // Every way in: the copy into the buffer, the take-over of a whole array, and a read
        // straight into the buffer that fills only part of the room it asked for.
        if (piece % 3 == 1) {
            reader.append(QByteArray(bytes, n));
        } else if (piece % 3 == 2) {
            reader.append(bytes, n);
        } else if (char* room = reader.room(n + int(piece))) {
            std::memcpy(room, bytes, size_t(n));
            reader.commit(n);
        }
        Message m;
        Reader::Result r;
        while ((r = reader.next(m)) == Reader::Result::Message)
            check(m);
        if (r == Reader::Result::Error)
            break;
    }
    return 0;
}
