#pragma once

// Shared pieces of the bus client tests: a Qt application for the event loop, the real bus
// server on a free loopback port, clients, and waits that run the event loop until a condition
// holds or a generous deadline passes.

#include "testkit.h"
#include "zel/valdrimo/rpc/Client.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <functional>
#include <memory>

namespace bustest {

// Creates the QCoreApplication once per test process (application name "bustest").
void ensureApplication();

// Runs the event loop until cond() is true; false when the deadline passed first.
bool waitUntil(const std::function<bool()>& cond, int seconds = 20);
// Runs the event loop for a while (used only to show that something does NOT happen).
void settle(int ms = 300);

// The bus server program on 127.0.0.1; port 0 picks a free one. A server that does not start
// fails the test.
class Server {
public:
    explicit Server(int port = 0);
    int port() const { return m_server.port(); }
    QString address() const { return QString::fromStdString(m_server.address()); }
    void kill() { m_server.kill(); }

private:
    testkit::BusServer m_server;
};

// A client as the daemons make one, plus access to the raw publisher for tests that send
// bytes no typed publisher would.
class TestClient : public zel::valdrimo::rpc::Client {
public:
    using zel::valdrimo::rpc::Client::publishRaw;
};

// A client connected to the server (fails the test when it cannot connect).
std::unique_ptr<TestClient> connectedClient(const Server& server, bool localIpc = false);

} // namespace bustest
