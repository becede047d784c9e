#pragma once

#include <QDataStream>
#include <QHostAddress>
#include <QMetaType>
#include <QString>

#include <chrono>
#include <set>

namespace zel::rpc {

// One client of the bus as the server sees it: the peer address and port of its connection and the
// name it announced (its application name). A record that was never filled has port -1.
class ClientInfo {
public:
    ClientInfo() = default;
    ClientInfo(const QHostAddress& address, int port, const QString& name)
        : address(address), port(port), name(name) {}

    bool isNull() const { return port == -1 && address.isNull() && name.isEmpty(); }

    QHostAddress address;
    int port = -1;
    QString name;
    // On a value handed to a subscriber: when it was sent, on this host's monotonic clock
    // (std::chrono::steady_clock, the drive clock), so that a command's age counts from its
    // sending, not from when a stalled reader got to it. It is when the value's first byte
    // reached the server's host (no later, however long the server took to get to it), or the
    // publisher's stamp where that is earlier: its own send time when the publisher, the server
    // and the subscriber share one host, or its publish call on the server's clock as its library
    // learned that clock (Wire.h) for a publisher on another host; the client library's time of
    // receipt when the server is on another host. Never later than when the library read the value.
    // Not part of the client's identity: == and < ignore it, and its wire form leaves it out. The
    // epoch means unknown.
    std::chrono::steady_clock::time_point sent{};
};

bool operator==(const ClientInfo& a, const ClientInfo& b);
inline bool operator!=(const ClientInfo& a, const ClientInfo& b) {
    return !(a == b);
}
// Orders by name, then address text, then port, so that sets iterate in a stable order.
bool operator<(const ClientInfo& a, const ClientInfo& b);

// Wire form: QString address (QHostAddress::toString(), empty when null), qint32 port, QString
// name.
QDataStream& operator<<(QDataStream& out, const ClientInfo& info);
QDataStream& operator>>(QDataStream& in, ClientInfo& info);

// A set of clients, e.g. the subscribers of one topic. Iterates sorted (see operator< above).
class ClientInfoSet : public std::set<ClientInfo> {
public:
    using std::set<ClientInfo>::set;

    bool isEmpty() const { return empty(); }
    bool contains(const ClientInfo& info) const { return find(info) != end(); }
};

// Wire form: quint32 n, then n ClientInfo; the same bytes as a QVector<ClientInfo>, so either type
// reads what the other wrote.
QDataStream& operator<<(QDataStream& out, const ClientInfoSet& set);
QDataStream& operator>>(QDataStream& in, ClientInfoSet& set);

} // namespace zel::rpc

Q_DECLARE_METATYPE(zel::rpc::ClientInfo)
Q_DECLARE_METATYPE(zel::rpc::ClientInfoSet)
