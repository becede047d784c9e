/*
 * A bus client on a bare socket for tests: a constructor opens a TCP or local connection and may
 * send Hello, send pushes a whole frame out, and next turns received bytes into messages through
 * m_reader. Bytes read past one message stay in m_reader, so next, sync and the later calls share
 * one stream in order. sync treats the server's Info answer to an enable as the mark that
 * everything sent before it was handled. closedByServer reads and throws away data until the
 * server ends the connection. The descriptor is owned and closed by the destructor.
 */
#include "RawClient.h"

#include "testkit.h"

#include <QDataStream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono;
namespace wire = zel::rpc::wire;

namespace {
// Topic whose subscriber set sync() asks for; nothing in the tests subscribes to it.
const QString SyncTopic = QStringLiteral("custom_message3");

// A TCP connection without delay to address:port, from the local address from when given.
int connectNoDelay(const char* address, quint16 port, const char* from = nullptr) {
    std::string why;
    // On failure the reason testkit gives becomes the exception text, so a test that cannot
    // connect stops with it.
    const int fd = testkit::connectTcp(address, port, from, &why);
    if (fd < 0)
        throw std::runtime_error(why);
    // TCP_NODELAY makes small frames leave at once instead of waiting to be coalesced; the result
    // of setsockopt is not checked.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}
} // namespace

RawClient::RawClient(quint16 port, const QString& name, Transport transport) {
    if (transport == Transport::Local) {
        QString error;
        m_fd = wire::connectLocal(port, &error);
        if (m_fd < 0)
            throw std::runtime_error("local connect: " + error.toStdString());
    } else {
        m_fd = connectNoDelay("127.0.0.1", port);
    }
    // With an empty name no Hello goes out, so a test can hold a connection that never introduced
    // itself.
    if (!name.isEmpty())
        send(wire::encodeHello(name));
}

RawClient::RawClient(const char* address, quint16 port, const char* from, const QString& name) {
    m_fd = connectNoDelay(address, port, from);
    if (!name.isEmpty())
        send(wire::encodeHello(name));
}

RawClient::~RawClient() {
    if (m_fd >= 0)
        ::close(m_fd);
}

int RawClient::localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Loops until every byte is written, waiting up to 30 s for room each round; a poll timeout just
// tries send again, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test.
void RawClient::send(const QByteArray& bytes) {
    qint64 done = 0;
    while (done < bytes.size()) {
        pollfd p{m_fd, POLLOUT, 0};
        ::poll(&p, 1, 30000);
        const ssize_t n =
            ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return; // the server closed it; the test notices through next()
        if (n > 0)
            done += n;
    }
}

void RawClient::enable(const QString& topic, bool on) {
    send(wire::encodeEnable(topic, on));
}

void RawClient::publish(const QString& topic, const QByteArray& payload) {
    send(wire::encodePublish(topic, payload));
}

// Buffered bytes are tried before any wait, so one recv that brought several messages yields them
// on later calls; the remaining time is computed from one deadline each round, and a poll that
// times out or is interrupted loops back to that check.
std::optional<wire::Message> RawClient::next(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    wire::Message m;
    for (;;) {
        if (m_reader.next(m) == wire::Reader::Result::Message)
            return m;
        if (m_reader.hasError())
            throw std::runtime_error("server sent garbage: " +
                                     m_reader.errorString().toStdString());
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            continue;
        char buf[65536];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
        // A recv of 0 is an orderly close; EAGAIN and EINTR just retry.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return std::nullopt;
        if (n > 0)
            m_reader.append(buf, n);
    }
}

std::vector<wire::Message> RawClient::sync() {
    enable(SyncTopic + "_info");
    std::vector<wire::Message> before;
    // Every message before the Info of SyncTopic is kept and returned; if next gives nothing
    // within its 30 s, the sync fails with an exception.
    while (auto m = next()) {
        if (m->kind == wire::Kind::Info && m->topic == SyncTopic)
            return before;
        before.push_back(*m);
    }
    throw std::runtime_error("no answer from the server");
}

bool RawClient::closedByServer(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (steady_clock::now() < deadline) {
        pollfd p{m_fd, POLLIN, 0};
        // Polls in 100 ms slices so the deadline is checked often; data that arrives is discarded,
        // and only end of stream or a hard error counts as closed.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[65536];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
    return false;
}
