/*
 * Holds what waits to go out to one connection in two std::list queues, one for Drop and Latest
 * values and one for snapshots, and stamps each entry with a rising arrival number. push() first
 * looks the stream up in m_keyed and erases the entry still waiting for it, then appends the new
 * one and indexes it. front() and pop() compare the two front stamps, so output follows arrival
 * order across both lists. Every removal goes through erase(), which keeps m_bytes and the index
 * in step.
 */
#include "platform/busserver/OutQueue.h"

namespace busserver {

bool OutQueue::push(const QByteArray& frame, Policy policy, const QString& key, quint64 publisher) {
    List& list = policy == Policy::Snapshot ? m_snapshots : m_values;
    const bool keyed = policy != Policy::Drop;
    bool replaced = false;
    // The snapshot flag keeps a Latest stream and a snapshot with the same name and publisher
    // apart; for Drop the key is built but never indexed.
    const Key k{keyed ? key : QString(), publisher, policy == Policy::Snapshot};
    if (keyed) {
        const auto old = m_keyed.find(k);
        if (old != m_keyed.end()) {
            erase(list, old.value());
            // Only a Latest replacement counts, so a snapshot that replaces another one returns
            // false.
            replaced = policy == Policy::Latest;
        }
    }
    // The pre-increment makes the first stamp 1, and m_order always holds the newest stamp.
    list.push_back(Entry{frame, ++m_order, keyed, k});
    m_bytes += frame.size() + EntryOverhead;
    if (keyed)
        m_keyed.insert(list.back().key, std::prev(list.end()));
    return replaced;
}

bool OutQueue::valuesFirst() const {
    if (m_values.empty() || m_snapshots.empty())
        return !m_values.empty();
    // For example, a value stamped 3 and a snapshot stamped 5 send the value first.
    return m_values.front().order < m_snapshots.front().order;
}

const QByteArray& OutQueue::front() const {
    return (valuesFirst() ? m_values : m_snapshots).front().frame;
}

void OutQueue::pop() {
    List& list = valuesFirst() ? m_values : m_snapshots;
    erase(list, list.begin());
}

int OutQueue::trim(qint64 limit) {
    int dropped = 0;
    while (m_bytes > limit && !m_values.empty()) {
        // The newest message stays, whatever its size.
        if (m_values.front().order == m_order)
            break;
        erase(m_values, m_values.begin());
        ++dropped;
    }
    return dropped;
}

void OutQueue::clear() {
    m_values.clear();
    m_snapshots.clear();
    m_keyed.clear();
    m_bytes = 0;
}

void OutQueue::erase(List& list, List::iterator it) {
    m_bytes -= it->frame.size() + EntryOverhead;
    if (it->keyed) {
        // An older value of a stream is not the one the index names.
        const auto named = m_keyed.find(it->key);
        if (named != m_keyed.end() && named.value() == it)
            m_keyed.erase(named);
    }
    list.erase(it);
}

} // namespace busserver
