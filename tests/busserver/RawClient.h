#pragma once

#include "zel/rpc/Wire.h"

#include <chrono>
#include <optional>
#include <ostream>
#include <vector>

// A bus client written straight on a socket with the wire framing, so that tests see exactly
// what the server sends and can send what no well-behaved client would.
class RawClient {
public:
    // Connects over TCP to 127.0.0.1:port, or over the local socket of that port; sends Hello
    // when a name is given.
    enum class Transport { Tcp, Local };
    explicit RawClient(quint16 port, const QString& name = QString(),
                       Transport transport = Transport::Tcp);
    // Connects over TCP to address:port from the local address from (IPv4 addresses as text),
    // as a client on another host does; sends Hello when a name is given.
    RawClient(const char* address, quint16 port, const char* from, const QString& name = QString());
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    int fd() const { return m_fd; }
    // The port the server sees for this client.
    int localPort() const;

    void send(const QByteArray& bytes);
    void enable(const QString& topic, bool on = true);
    void publish(const QString& topic, const QByteArray& payload);

    // The next message, or nothing when none comes in time or the server closed the connection.
    std::optional<zel::rpc::wire::Message>
    next(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Makes sure the server has handled everything sent so far: asks for a subscriber set and
    // returns the messages that arrived before the answer.
    std::vector<zel::rpc::wire::Message> sync();
    // True once the server has closed the connection (within the timeout).
    bool closedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    int m_fd = -1;
    zel::rpc::wire::Reader m_reader;
};

// Payload of a topic's arguments, written as the client library writes them.
template <typename... Args> QByteArray payloadOf(const Args&... args) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_15);
    ((out << args), ...);
    return bytes;
}

// Readable failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
namespace zel::rpc {
inline void PrintTo(const ClientInfo& c, std::ostream* os) {
    *os << c.name.toStdString() << ' ' << c.address.toString().toStdString() << ':' << c.port;
}
inline void PrintTo(const ClientInfoSet& set, std::ostream* os) {
    *os << '{';
    for (const ClientInfo& c : set) {
        *os << ' ';
        PrintTo(c, os);
    }
    *os << " }";
}
} // namespace zel::rpc
