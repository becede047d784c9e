/*
 * Gives ClientInfo and ClientInfoSet equality, an ordering and a QDataStream form: address text
 * (empty for a null address), a qint32 port, then the name. Both readers reset their target when
 * the stream fails, so a caller never sees a partly read value. The sender fields of Wire.cpp's
 * deliver frames use this same byte form.
 */
#include "zel/rpc/ClientInfo.h"

namespace zel::rpc {

namespace {
QString addressText(const QHostAddress& address) {
    // A null address maps to empty text, so the ordering and the stream form never depend on what
    // toString gives for a null address.
    return address.isNull() ? QString() : address.toString();
}
} // namespace

bool operator==(const ClientInfo& a, const ClientInfo& b) {
    return a.port == b.port && a.name == b.name && a.address == b.address;
}

bool operator<(const ClientInfo& a, const ClientInfo& b) {
    // Name first, then address text, then port: clients with the same name sort next to each
    // other.
    if (a.name != b.name)
        return a.name < b.name;
    const QString aa = addressText(a.address);
    const QString ba = addressText(b.address);
    if (aa != ba)
        return aa < ba;
    return a.port < b.port;
}

QDataStream& operator<<(QDataStream& out, const ClientInfo& info) {
    out << addressText(info.address) << qint32(info.port) << info.name;
    return out;
}

QDataStream& operator>>(QDataStream& in, ClientInfo& info) {
    QString address;
    // The value is only used if all three fields were read, so a failed read never leaves this
    // placeholder in info.
    qint32 port = -1;
    QString name;
    in >> address >> port >> name;
    if (in.status() != QDataStream::Ok) {
        info = ClientInfo();
        return in;
    }
    QHostAddress parsed;
    // Empty text stands for a null address. Non-empty text that does not parse marks the stream as
    // corrupt, so readers further up stop as well.
    if (!address.isEmpty() && !parsed.setAddress(address)) {
        in.setStatus(QDataStream::ReadCorruptData);
        info = ClientInfo();
        return in;
    }
    info = ClientInfo(parsed, port, name);
    return in;
}

QDataStream& operator<<(QDataStream& out, const ClientInfoSet& set) {
    out << quint32(set.size());
    for (const ClientInfo& info : set)
        out << info;
    return out;
}

QDataStream& operator>>(QDataStream& in, ClientInfoSet& set) {
    // The set is emptied first, so a zero count yields an empty set.
    set.clear();
    quint32 n = 0;
    in >> n;
    // No reserve from the count: a damaged count must not allocate, the stream runs dry first.
    for (quint32 i = 0; i < n && in.status() == QDataStream::Ok; ++i) {
        ClientInfo info;
        in >> info;
        // A client whose fields failed to read is never inserted.
        if (in.status() == QDataStream::Ok)
            set.insert(info);
    }
    // Any failure leaves the set empty, not holding the clients read before the damage.
    if (in.status() != QDataStream::Ok)
        set.clear();
    return in;
}

} // namespace zel::rpc
