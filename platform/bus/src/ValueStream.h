#pragma once

// Writing and reading topic values in the bytes of QDataStream (Qt_5_15, big endian, floats at
// double precision), the form every peer of the bus uses.
//
// Numbers, text, byte arrays and sequences of them, which make up nearly every value, are
// written and read here directly; a QDataStream (with its buffer device) is set up only for a
// value of another type. The bytes are exactly those QDataStream writes and reads.
//
// Reading topic values from a payload without trusting it:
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

#include <QtEndian>

#include <cstring>
#include <memory>
#include <new>

namespace zel {
namespace valdrimo {
namespace rpc {

class ValueWriter {
public:
    explicit ValueWriter(QByteArray& out) : m_out(out) {}

    template <typename T> void write(const T& value) { writeValue(value); }

    // Bytes a value takes, exact for the types written directly, a guess for the others: the
    // room to reserve so that a large value is copied once.
    template <typename T> static int sizeOf(const T&) { return 16; }
    static int sizeOf(bool) { return 1; }
    static int sizeOf(short) { return 2; }
    static int sizeOf(unsigned short) { return 2; }
    static int sizeOf(int) { return 4; }
    static int sizeOf(unsigned int) { return 4; }
    static int sizeOf(qint64) { return 8; }
    static int sizeOf(quint64) { return 8; }
    static int sizeOf(float) { return 8; }
    static int sizeOf(double) { return 8; }
    static int sizeOf(const QString& s) { return 4 + 2 * s.size(); }
    static int sizeOf(const QByteArray& b) { return 4 + b.size(); }
    template <typename T> static int sizeOf(const QVector<T>& v) {
        return 4 + v.size() * (v.isEmpty() ? 0 : sizeOf(v.first()));
    }

private:
    template <typename N> void number(N n) {
        char bytes[sizeof(N)];
        qToBigEndian<N>(n, bytes);
        m_out.append(bytes, int(sizeof(N)));
    }

    void writeValue(bool v) { m_out.append(char(v ? 1 : 0)); }
    void writeValue(short v) { number<qint16>(v); }
    void writeValue(unsigned short v) { number<quint16>(v); }
    void writeValue(int v) { number<qint32>(v); }
    void writeValue(unsigned int v) { number<quint32>(v); }
    void writeValue(qint64 v) { number<qint64>(v); }
    void writeValue(quint64 v) { number<quint64>(v); }
    // QDataStream's default precision writes a float as a double.
    void writeValue(float v) { writeValue(double(v)); }
    void writeValue(double v) {
        quint64 bits;
        std::memcpy(&bits, &v, sizeof bits);
        number<quint64>(bits);
    }
    void writeValue(const QString& s) {
        if (s.isNull()) {
            number<quint32>(0xffffffffu);
            return;
        }
        number<quint32>(quint32(s.size()) * 2u);
        const int at = m_out.size();
        m_out.resize(at + s.size() * 2);
        qToBigEndian<quint16>(s.utf16(), s.size(), m_out.data() + at);
    }
    void writeValue(const QByteArray& b) {
        if (b.isNull()) {
            number<quint32>(0xffffffffu);
            return;
        }
        number<quint32>(quint32(b.size()));
        m_out.append(b);
    }
    template <typename T> void writeValue(const QVector<T>& v) {
        number<quint32>(quint32(v.size()));
        for (const T& e : v)
            writeValue(e);
    }
    template <typename T> void writeValue(const QList<T>& v) {
        number<quint32>(quint32(v.size()));
        for (const T& e : v)
            writeValue(e);
    }
    void writeValue(const QStringList& v) { writeValue(static_cast<const QList<QString>&>(v)); }
    // Any other type as QDataStream writes it.
    template <typename T> void writeValue(const T& v) {
        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_5_15);
            out << v;
        }
        m_out.append(bytes);
    }

    QByteArray& m_out;
};

class ValueReader {
public:
    explicit ValueReader(const QByteArray& payload)
        : m_payload(payload), m_data(payload.constData()), m_size(payload.size()) {}

    template <typename T> void read(T& value) {
        if (!ok())
            return;
        try {
            readValue(value);
        } catch (const std::bad_alloc&) {
            m_ok = false;
        }
    }

    // True when every value was read and nothing is left over.
    bool finish() { return ok() && m_pos == m_size; }

private:
    bool ok() const { return m_ok; }
    int left() const { return m_size - m_pos; }
    void corrupt() { m_ok = false; }

    template <typename N> bool number(N& n) {
        if (left() < int(sizeof(N))) {
            m_pos = m_size;
            corrupt();
            return false;
        }
        n = qFromBigEndian<N>(m_data + m_pos);
        m_pos += int(sizeof(N));
        return true;
    }

    bool readCount(quint32& n) {
        if (!number(n))
            return false;
        if (n > quint32(left())) {
            corrupt();
            return false;
        }
        return true;
    }

    void readValue(bool& v) {
        qint8 b = 0;
        v = number(b) && b != 0;
    }
    void readValue(qint8& v) { readNumber<qint8>(v); }
    void readValue(short& v) { readNumber<qint16>(v); }
    void readValue(unsigned short& v) { readNumber<quint16>(v); }
    void readValue(int& v) { readNumber<qint32>(v); }
    void readValue(unsigned int& v) { readNumber<quint32>(v); }
    void readValue(qint64& v) { readNumber<qint64>(v); }
    void readValue(quint64& v) { readNumber<quint64>(v); }
    // QDataStream's default precision reads a float as a double.
    void readValue(float& v) {
        double d = 0;
        readValue(d);
        v = float(d);
    }
    void readValue(double& v) {
        quint64 bits = 0;
        if (!number(bits)) {
            v = 0;
            return;
        }
        std::memcpy(&v, &bits, sizeof v);
    }
    template <typename N, typename T> void readNumber(T& v) {
        N n = 0;
        number(n);
        v = n;
    }

    // Text and byte arrays: a length in bytes, 0xffffffff for a null one.
    void readValue(QString& v) {
        v.clear();
        quint32 bytes = 0;
        if (!number(bytes) || bytes == 0xffffffffu)
            return;
        if ((bytes & 1u) || bytes > quint32(left())) {
            m_pos = (bytes & 1u) ? m_pos : m_size;
            corrupt();
            return;
        }
        v = QString(int(bytes / 2), Qt::Uninitialized);
        qFromBigEndian<quint16>(m_data + m_pos, int(bytes / 2), v.data());
        m_pos += int(bytes);
    }
    void readValue(QByteArray& v) {
        v.clear();
        quint32 bytes = 0;
        if (!number(bytes) || bytes == 0xffffffffu)
            return;
        if (bytes > quint32(left())) {
            m_pos = m_size;
            corrupt();
            return;
        }
        v = bytes == 0 ? QByteArray(0, Qt::Uninitialized) : QByteArray(m_data + m_pos, int(bytes));
        m_pos += int(bytes);
    }

    // Any other type through QDataStream, from where the direct reads have got to.
    QDataStream& stream() {
        if (!m_in) {
            m_in = std::make_unique<QDataStream>(m_payload);
            m_in->setVersion(QDataStream::Qt_5_15);
        }
        m_in->device()->seek(m_pos);
        return *m_in;
    }
    void fromStream() {
        m_pos = int(m_in->device()->pos());
        if (m_in->status() != QDataStream::Ok)
            corrupt();
    }
    template <typename T> void readValue(T& value) {
        stream() >> value;
        fromStream();
    }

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
            corrupt();
            return;
        }
        quint32 type = 0;
        qint8 isNull = 0;
        number(type);
        number(isNull);
        if (ok() && type == QMetaType::User) {
            QByteArray name;
            readValue(name);
            type = quint32(QMetaType::type(name.constData()));
            if (type == QMetaType::UnknownType)
                corrupt();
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
            corrupt();
            return;
        }
        QVariant loaded(type, nullptr);
        const bool loadedOk = QMetaType::load(stream(), type, loaded.data());
        fromStream();
        if (!loadedOk)
            corrupt();
        else if (ok())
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
    const QByteArray m_payload; // keeps m_data alive
    const char* m_data;
    int m_size;
    int m_pos = 0;
    bool m_ok = true;
    std::unique_ptr<QDataStream> m_in; // made for the first value of another type
};

} // namespace rpc
} // namespace valdrimo
} // namespace zel
