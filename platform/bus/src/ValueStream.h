#pragma once

// Reading topic values from a payload without trusting it.
//
// Qt's own container readers reserve room for the element count found in the stream before
// reading a single element, so one damaged or hostile count can ask for gigabytes. The readers
// here refuse any count larger than the bytes left (every element takes at least one byte) and
// grow containers only as elements actually arrive. Values inside a QVariant are read the same
// way, with a bound on how deeply containers may nest; a QVariant may hold the containers
// QVariantList, QVariantMap, QVariantHash, QStringList and QByteArrayList, numbers, text, byte
// arrays, dates and times, URLs, UUIDs, points, sizes, rectangles, lines and the bus value
// types, and nothing else.

#include "zel/valdrimo/rpc/Types.h"

#include <QByteArray>
#include <QDataStream>
#include <QHash>
#include <QIODevice>
#include <QList>
#include <QMap>
#include <QMetaType>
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

    template <typename K, typename V> void readValue(QMap<K, V>& value) { readAssociative(value); }
    template <typename K, typename V> void readValue(QHash<K, V>& value) { readAssociative(value); }

    template <typename Map> void readAssociative(Map& value) {
        value.clear();
        quint32 n = 0;
        if (!readCount(n))
            return;
        for (quint32 i = 0; i < n && ok(); ++i) {
            typename Map::key_type key{};
            typename Map::mapped_type element{};
            readValue(key);
            readValue(element);
            if (ok())
                value.insert(key, element);
        }
        if (!ok())
            value.clear();
    }

    // The QVariant stream form: quint32 type, qint8 null flag, then the value; a type from
    // outside Qt's own set is given by name.
    void readValue(QVariant& value) {
        value = QVariant();
        if (++m_depth > MaxDepth) {
            m_in.setStatus(QDataStream::ReadCorruptData);
            return;
        }
        quint32 type = 0;
        qint8 isNull = 0;
        m_in >> type >> isNull;
        if (type == QMetaType::User) {
            QByteArray name;
            m_in >> name;
            type = quint32(QMetaType::type(name.constData()));
            if (type == QMetaType::UnknownType)
                m_in.setStatus(QDataStream::ReadCorruptData);
        }
        if (ok())
            readVariantValue(int(type), value);
        --m_depth;
    }

    void readVariantValue(int type, QVariant& value) {
        switch (type) {
        case QMetaType::UnknownType: // an invalid QVariant carries nothing more
            return;
        case QMetaType::QVariantList:
            value = readAs<QVariantList>();
            return;
        case QMetaType::QVariantMap:
            value = readAs<QVariantMap>();
            return;
        case QMetaType::QVariantHash:
            value = readAs<QVariantHash>();
            return;
        case QMetaType::QStringList:
            value = readAs<QStringList>();
            return;
        case QMetaType::QByteArrayList:
            value = QVariant::fromValue(readAs<QList<QByteArray>>());
            return;
        default:
            break;
        }
        if (!isPlainType(type)) {
            // Not a type the bus carries inside a QVariant: its bytes cannot be skipped.
            m_in.setStatus(QDataStream::ReadCorruptData);
            return;
        }
        QVariant loaded(type, nullptr);
        if (!QMetaType::load(m_in, type, loaded.data()))
            m_in.setStatus(QDataStream::ReadCorruptData);
        else
            value = loaded;
    }

    // Types whose Qt reader takes only the bytes it needs; pointer, model, Gui and other types
    // are refused inside a QVariant.
    static bool isPlainType(int type) {
        switch (type) {
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Float:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::UChar:
        case QMetaType::QChar:
        case QMetaType::QString:
        case QMetaType::QByteArray:
        case QMetaType::QDate:
        case QMetaType::QTime:
        case QMetaType::QDateTime:
        case QMetaType::QUrl:
        case QMetaType::QUuid:
        case QMetaType::QSize:
        case QMetaType::QSizeF:
        case QMetaType::QPoint:
        case QMetaType::QPointF:
        case QMetaType::QRect:
        case QMetaType::QRectF:
        case QMetaType::QLine:
        case QMetaType::QLineF:
            return true;
        default:
            return type == qMetaTypeId<zel::rpc::ClientInfo>() ||
                   type == qMetaTypeId<zel::rpc::ClientInfoSet>() ||
                   type == qMetaTypeId<GrapplerServoInfo>() ||
                   type == qMetaTypeId<ProcessStatus>() || type == qMetaTypeId<ProcessOutput>();
        }
    }

    template <typename T> T readAs() {
        T v;
        readValue(v);
        return v;
    }

    static constexpr int MaxDepth = 32;
    int m_depth = 0;
    QDataStream m_in;
};

} // namespace rpc
} // namespace valdrimo
} // namespace zel
