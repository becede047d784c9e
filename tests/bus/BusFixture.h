#pragma once

// Shared pieces of the bus client tests: the test kit's Qt application (named "bustest"), bus
// server and event waits, and clients as the daemons make them.

#include "qtkit.h"
#include "testkit.h"
#include "zel/valdrimo/rpc/Client.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <chrono>
#include <memory>

namespace bustest {

using namespace std::chrono_literals;
using testkit::spinFor;
using testkit::spinUntil;

// A client as the daemons make one, plus access to the raw publisher for tests that send
// bytes no typed publisher would.
class TestClient : public zel::valdrimo::rpc::Client {
public:
    using zel::valdrimo::rpc::Client::publishRaw;
};

// A client connected to the server, at its address or at the one given ("host:port"); fails the
// test when the server did not start or the client cannot connect.
std::unique_ptr<TestClient> connectedClient(const testkit::BusServer& server, bool localIpc = false,
                                            const QString& address = QString());

} // namespace bustest
