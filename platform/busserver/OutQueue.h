#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <list>

namespace busserver {

// What waits to go out to one connection beyond what its socket holds, in the order it came,
// with the policy each message asks for once the connection falls behind:
// - Drop: an ordinary value (a command, an event); every one waits, and trim() drops the oldest
//   first.
// - Latest: a value of a stream of states or set-points; a newer value of the same topic and
//   publisher replaces the one still waiting at once, so that a subscriber that fell behind gets
//   the newest value next rather than a backlog of superseded ones, and one that does not read
//   costs no more work or room per value.
// - Snapshot: a subscriber set or client list; a newer one replaces the one waiting, and
//   trim() never drops it (it is small and a follower relies on the newest).
// A replacing message goes to the back, so the values of one topic keep their order.
//
// No I/O and no locks: used on the server's thread only.
class OutQueue {
public:
    enum class Policy { Drop, Latest, Snapshot };

    // Bookkeeping cost of one entry beside its bytes, so that a flood of tiny messages is
    // bounded as well.
    static constexpr qint64 EntryOverhead = 64;

    OutQueue() = default;
    OutQueue(const OutQueue&) = delete;
    OutQueue& operator=(const OutQueue&) = delete;

    // Adds frame at the back. key (a topic or snapshot name) and publisher name the stream that
    // Latest and Snapshot replace within; a Drop message needs neither. Returns whether an
    // older value was replaced (a Latest value lost unsent; a replaced snapshot does not count).
    bool push(const QByteArray& frame, Policy policy, const QString& key = QString(),
              quint64 publisher = 0);

    bool empty() const { return m_values.empty() && m_snapshots.empty(); }
    // The frame that goes out next; only when not empty.
    const QByteArray& front() const;
    void pop();
    // Frames plus EntryOverhead each.
    qint64 bytes() const { return m_bytes; }
    int size() const { return int(m_values.size() + m_snapshots.size()); }

    // Drops the oldest values until bytes() is at most limit; never a snapshot, nor the newest
    // message even when it alone passes the limit. Returns the number dropped. Takes time in
    // the number dropped only.
    int trim(qint64 limit);

    void clear();

private:
    struct Key {
        QString name;
        quint64 publisher;
        bool snapshot;
        bool operator==(const Key& o) const {
            return publisher == o.publisher && snapshot == o.snapshot && name == o.name;
        }
    };
    friend uint qHash(const Key& k, uint seed) {
        return ::qHash(k.name, seed) ^ ::qHash(k.publisher, seed) ^ uint(k.snapshot);
    }
    struct Entry {
        QByteArray frame;
        quint64 order; // arrival: the two lists are merged by it
        bool keyed;
        Key key;
    };
    using List = std::list<Entry>;

    void erase(List& list, List::iterator it);
    // Whether the front of m_values goes out before that of m_snapshots.
    bool valuesFirst() const;

    List m_values;                      // Drop and Latest, oldest first
    List m_snapshots;                   // oldest first
    QHash<Key, List::iterator> m_keyed; // the newest waiting entry of each stream
    quint64 m_order = 0;
    qint64 m_bytes = 0;
};

} // namespace busserver
