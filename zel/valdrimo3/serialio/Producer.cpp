#include "zel/valdrimo3/serialio/Producer.h"

#include "zel/serialport/SerialPort.h"
#include "zel/valdrimo3/serialio/RequestCodec.h"
#include "zel/valdrimo3/serialio/utils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zel::valdrimo3::serialio {

namespace {
// Room for the largest frame a tick sends, so that the buffers never grow while the link runs.
constexpr int TypicalFrame = 2 * (Producer::BodyLimit + 64);
// The largest frame: a body that was at most BodyLimit bytes before its last tag, every byte
// after the head escaped; and the room for its dump.
constexpr int MaxFrame = 1 + 2 * (2 + Producer::BodyLimit + MaxTagSize + 2);
constexpr int DumpRoom = dumpRoom(MaxFrame);
// Room for a key's text in an entry; a longer one (a signature() of a tag made elsewhere) is
// kept in longKey.
constexpr int KeyRoom = 64;

// One queued request: its key, the bytes of the latest tag queued under it, and what they add
// to a frame's size on the line.
struct Entry {
    // Left unset: put() sets what it reads.
    Entry() {}

    char key[KeyRoom];
    int keySize;
    unsigned int keyHash;
    QByteArray longKey;
    int size;
    unsigned int sum;
    int escaped;
    char bytes[MaxTagSize];

    static unsigned int hashOf(const char* text, int length) {
        unsigned int hash = 2166136261u;
        for (int i = 0; i < length; ++i) {
            hash = (hash ^ static_cast<unsigned char>(text[i])) * 16777619u;
        }
        return hash;
    }
    bool hasKey(const char* text, int length, unsigned int hash) const {
        if (hash != keyHash || length != keySize) {
            return false;
        }
        if (length > KeyRoom) {
            return longKey.size() == length && std::memcmp(longKey.constData(), text, length) == 0;
        }
        return keySize == length && std::memcmp(key, text, length) == 0;
    }
    const char* keyText() const { return keySize > KeyRoom ? longKey.constData() : key; }
    void setKey(const char* text, int length, unsigned int hash) {
        keySize = length;
        keyHash = hash;
        if (length > KeyRoom) {
            longKey = QByteArray(text, length);
        } else {
            std::memcpy(key, text, length);
        }
    }
    void setBytes(const char* data, int n) {
        size = n;
        sum = 0;
        escaped = 0;
        for (int i = 0; i < n; ++i) {
            const auto b = static_cast<unsigned char>(data[i]);
            bytes[i] = data[i];
            sum += b;
            escaped += isEscaped(b) ? 1 : 0;
        }
    }
};

using Entries = std::vector<Entry>;

Entries::iterator findKey(Entries& lane, const char* key, int keySize, unsigned int hash) {
    return std::find_if(lane.begin(), lane.end(),
                        [&](const Entry& e) { return e.hasKey(key, keySize, hash); });
}

// A signature() as text: its characters as bytes where all are ASCII (every key of this
// system), without allocating; otherwise its UTF-8 in spill.
int keyBytes(const QString& key, char* out, int room, QByteArray* spill, const char** text) {
    const int n = key.size();
    if (n <= room) {
        const QChar* c = key.constData();
        int i = 0;
        for (; i < n && c[i].unicode() < 0x80; ++i) {
            out[i] = static_cast<char>(c[i].unicode());
        }
        if (i == n) {
            *text = out;
            return n;
        }
    }
    *spill = key.toUtf8();
    *text = spill->constData();
    return spill->size();
}
} // namespace

struct Producer::Queue {
    // The reference count of an empty static vector, which its destructor leaves alone (see
    // m_declaredMap).
    const int staticCount = -1;
    LinkHooks* hooks = nullptr;
    Entries first;
    Entries next;
    int budget = 0;
    // The buffers of the frame being built, kept from one frame to the next.
    mutable QByteArray body;
    mutable QByteArray frame;

    // The frame's plan: how many of each lane it takes, and its size on the line.
    struct Plan {
        int first = 0;
        int next = 0;
        int length = 0; // of the body
        int lineSize = 0;
    };
    Plan plan() const {
        Plan p;
        int length = 0;
        unsigned int sum = 0;
        int escaped = 0;
        bool full = false;
        const auto take = [&](const Entries& lane, int* count) {
            for (const Entry& e : lane) {
                if (full) {
                    return;
                }
                if (budget > 0) {
                    // The first tag that would carry the frame past the budget ends it.
                    if (frameLineSize(length + e.size, sum + e.sum, escaped + e.escaped) > budget) {
                        full = true;
                        return;
                    }
                } else if (length > BodyLimit) {
                    // Tags are taken as long as the body is still within the limit.
                    full = true;
                    return;
                }
                length += e.size;
                sum += e.sum;
                escaped += e.escaped;
                ++*count;
            }
        };
        take(first, &p.first);
        take(next, &p.next);
        p.length = length;
        p.lineSize = frameLineSize(length, sum, escaped);
        return p;
    }
};

Producer::Producer(zel::serialport::SerialPort* port, ProducerDelegate* delegate)
    : m_port(port), m_delegate(delegate), m_queue(new Queue) {
    m_queue->first.reserve(QueueReserve);
    m_queue->next.reserve(QueueReserve);
    m_queue->body.reserve(TypicalFrame);
    m_queue->frame.reserve(TypicalFrame);
}

Producer::~Producer() = default;

void Producer::setHooks(LinkHooks* hooks) {
    m_queue->hooks = hooks;
}

int Producer::verbosity() const {
    return m_delegate ? m_delegate->producerDelegateVerbosity() : 0;
}

void Producer::log(const char* text) const {
    if (m_queue->hooks) {
        m_queue->hooks->linkTextCb(text);
    } else if (m_delegate) {
        m_delegate->producerDelegateLog(QString::fromLatin1(text));
    }
}

Producer& Producer::operator<<(const QSharedPointer<Tag>& tag) {
    if (!tag) {
        return *this;
    }
    // A request of the library's own classes gives the same key and bytes without a text or an
    // array made for them.
    if (const RequestCodec* codec = findRequestCodec(typeid(*tag))) {
        char bytes[MaxTagSize];
        queue(codec->key(*tag), bytes, codec->write(*tag, bytes, sizeof bytes));
    } else {
        char room[KeyRoom];
        QByteArray spill;
        const char* key = nullptr;
        const int keySize = keyBytes(tag->signature(), room, KeyRoom, &spill, &key);
        const QByteArray bytes = tag->encode();
        put(key, keySize, bytes.constData(), bytes.size(), Lane::Next);
    }
    return *this;
}

Producer::Queued Producer::queue(const TagKey& key, const char* bytes, int size, Lane lane) {
    char text[TagKey::MaxText + 1];
    return put(text, key.write(text), bytes, size, lane);
}

Producer::Queued Producer::put(const char* key, int keySize, const char* bytes, int size,
                               Lane lane) {
    if (size < 0 || size > MaxTagSize) {
        return Queued::Refused; // no tag is longer than a length byte can say
    }
    Queue& q = *m_queue;
    const unsigned int hash = Entry::hashOf(key, keySize);
    auto entry = findKey(q.first, key, keySize, hash);
    if (entry == q.first.end()) {
        entry = findKey(q.next, key, keySize, hash);
        if (entry != q.next.end()) {
            if (lane == Lane::First) {
                // Moves ahead: the entry's own key text is taken along.
                q.first.push_back(std::move(*entry));
                q.next.erase(entry);
                q.first.back().setBytes(bytes, size);
                return Queued::Replaced;
            }
        } else {
            Entries& to = lane == Lane::First ? q.first : q.next;
            to.emplace_back();
            to.back().setKey(key, keySize, hash);
            to.back().setBytes(bytes, size);
            if (q.budget > 0 && frameLineSize(size, to.back().sum, to.back().escaped) > q.budget) {
                to.pop_back();
                return Queued::Refused;
            }
            return Queued::Added;
        }
    }
    entry->setBytes(bytes, size);
    return Queued::Replaced;
}

const QByteArray& Producer::build(int* takenFirst, int* takenNext) const {
    const Queue& q = *m_queue;
    const Queue::Plan plan = q.plan();
    q.body.resize(plan.length);
    char* at = q.body.data();
    for (int i = 0; i < plan.first; ++i) {
        at = std::copy_n(q.first[i].bytes, q.first[i].size, at);
    }
    for (int i = 0; i < plan.next; ++i) {
        at = std::copy_n(q.next[i].bytes, q.next[i].size, at);
    }
    // Under a budget the rest waits for the next frame; under the body rule it is skipped.
    if (q.budget == 0 && verbosity() > 0) {
        const auto skipped = [&](const Entries& lane, int from) {
            for (int i = from; i < int(lane.size()); ++i) {
                char text[32 + KeyRoom];
                const int at = std::snprintf(text, sizeof text, "Skipping tag ");
                const int length = std::min<int>(lane[i].keySize, sizeof text - 1 - at);
                std::memcpy(text + at, lane[i].keyText(), length);
                text[at + length] = '\0';
                log(text);
            }
        };
        skipped(q.first, plan.first);
        skipped(q.next, plan.next);
    }
    if (takenFirst) {
        *takenFirst = plan.first;
        *takenNext = plan.next;
    }
    makeFrame(q.body, q.frame);
    if (verbosity() > 2) {
        char text[DumpRoom];
        dumpBytes(">>", q.frame.constData(), q.frame.size(), text, sizeof text);
        log(text);
    }
    return q.frame;
}

QByteArray Producer::produce() const {
    return build(nullptr, nullptr);
}

void Producer::transmit() {
    const LinkError error = send();
    if (error) {
        throw zel::serialport::SerialPortException(error.message().toStdString());
    }
}

LinkError Producer::send() {
    if (isEmpty()) {
        return LinkError();
    }
    int takenFirst = 0;
    int takenNext = 0;
    const QByteArray& frame = build(&takenFirst, &takenNext);
    if (verbosity() > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "Sending %d bytes", frame.size());
        log(text);
    }
    const unsigned char* data = reinterpret_cast<const unsigned char*>(frame.constData());
    int offset = 0;
    while (offset < frame.size()) {
        const int piece = std::min(PieceSize, frame.size() - offset);
        const int written = !m_port ? -1
                            : m_queue->hooks
                                ? m_queue->hooks->writeFrameCb(*m_port, data + offset, piece)
                                : m_port->write(data + offset, piece);
        if (written == 0 && m_queue->hooks) {
            return LinkError(); // refused by the owner: the frame stays queued
        }
        if (written != piece) {
            LinkError error;
            error.code = LinkError::Code::WriteFailed;
            error.first = offset + std::max(written, 0);
            error.second = frame.size();
            return error;
        }
        offset += piece;
        if (offset < frame.size()) {
            msleep(PiecePauseMs);
        }
    }
    Queue& q = *m_queue;
    q.first.erase(q.first.begin(), q.first.begin() + takenFirst);
    q.next.erase(q.next.begin(), q.next.begin() + takenNext);
    return LinkError();
}

void Producer::clearTXBuffer() {
    m_queue->first.clear();
    m_queue->next.clear();
}

bool Producer::isEmpty() const {
    return m_queue->first.empty() && m_queue->next.empty();
}

void Producer::setLineBudget(int bytes) {
    m_queue->budget = std::max(bytes, 0);
}

int Producer::lineBudget() const {
    return m_queue->budget;
}

int Producer::lineSize() const {
    return m_queue->plan().lineSize;
}

int Producer::keys() const {
    return int(m_queue->first.size() + m_queue->next.size());
}

bool Producer::isQueued(const TagKey& key) const {
    char text[TagKey::MaxText + 1];
    const int size = key.write(text);
    const unsigned int hash = Entry::hashOf(text, size);
    Queue& q = *m_queue;
    return findKey(q.first, text, size, hash) != q.first.end() ||
           findKey(q.next, text, size, hash) != q.next.end();
}

} // namespace zel::valdrimo3::serialio
