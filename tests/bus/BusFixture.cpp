/*
 * Gives each bus test a client connected to the running server: it checks that the server process
 * listens, points a TestClient at the server's address or the given one, and spins the event loop
 * until is_connected has fired once.
 */
#include "BusFixture.h"

#include <gtest/gtest.h>

namespace bustest {

std::unique_ptr<TestClient> connectedClient(const testkit::BusServer& server, bool localIpc,
                                            const QString& address) {
    EXPECT_TRUE(server.listening()) << "bus server did not start: " << server.process().output();
    auto client = std::make_unique<TestClient>();
    client->setAddress(address.isEmpty() ? QString::fromStdString(server.address()) : address);
    client->setLocalIPCEnabled(localIpc);
    // The spy is created before connectToServer, so an is_connected emitted at any point after the
    // call starts is counted.
    QSignalSpy connected(client.get(), &zel::rpc::Client::is_connected);
    client->connectToServer(5000);
    EXPECT_TRUE(spinUntil([&] { return connected.count() == 1; })) << "client did not connect";
    return client;
}

} // namespace bustest
