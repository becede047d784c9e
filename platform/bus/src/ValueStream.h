#pragma once

// Reading topic values from a payload without trusting it.
//
// Qt's own container readers reserve room for the element count found in the stream before
// reading a single element, so one damaged or hostile count can ask for gigabytes. The readers
// here refuse any count larger than the bytes left (every element takes at least one byte) and
// grow containers only as elements actually arrive.

#include "zel/valdrimo/rpc/Types.h"

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QList>
#include <QMap>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <new>

namespace zel {
namespace valdrimo {
namespace rpc {

class ValueReader {
public:
    explicit ValueReader(const QByteArray& payload) : m_in(payload) {
        m_in.setVersion(QDataStream::Qt_5_15);
    }

    template <typename T> void read(T& value) {
        if (!ok())
            return;
        try {
            readValue(value);
        } catch (const std::bad_alloc&) {
            m_in.setStatus(QDataStream::ReadCorruptData);
        }
    }

    // True when every value was read and nothing is left over.
    bool finish() { return ok() && m_in.atEnd(); }

private:
    bool ok() const { return m_in.status() == QDataStream::Ok; }

    bool readCount(quint32& n) {
        m_in >> n;
        if (!ok())
            return false;
        if (n > quint64(m_in.device()->bytesAvailable())) {
            m_in.setStatus(QDataStream::ReadCorruptData);
            return false;
        }
        return true;
    }

    template <typename T> void readValue(T& value) { m_in >> value; }

    template <typename Sequence> void readSequence(Sequence& value) {
        value.clear();
        quint32 n = 0;
        if (!readCount(n))
            return;
        for (quint32 i = 0; i < n && ok(); ++i) {
            typename Sequence::value_type element{};
            readValue(element);
            if (ok())
                value.append(element);
        }
        if (!ok())
            value.clear();
    }

    template <typename T> void readValue(QVector<T>& value) { readSequence(value); }
    template <typename T> void readValue(QList<T>& value) { readSequence(value); }

    void readValue(QStringList& value) { readValue(static_cast<QList<QString>&>(value)); }

    template <typename K, typename V> void readValue(QMap<K, V>& value) {
        value.clear();
        quint32 n = 0;
        if (!readCount(n))
            return;
        for (quint32 i = 0; i < n && ok(); ++i) {
            K key{};
            V element{};
            readValue(key);
            readValue(element);
            if (ok())
                value.insert(key, element);
        }
        if (!ok())
            value.clear();
    }

    QDataStream m_in;
};

} // namespace rpc
} // namespace valdrimo
} // namespace zel
