#include "BusFixture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

namespace bustest {

void ensureApplication() {
    static int argc = 1;
    static char name[] = "bustest";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = [] {
        auto* a = new QCoreApplication(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("bustest"));
        return a;
    }();
    (void)app;
}

bool waitUntil(const std::function<bool()>& cond, int seconds) {
    QElapsedTimer timer;
    timer.start();
    while (!cond()) {
        if (timer.elapsed() > seconds * 1000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

void settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
}

Server::Server(int port) : m_server(BUSSERVER_PATH, port) {
    if (!m_server.listening())
        ADD_FAILURE() << "bus server did not start: " << m_server.process().output();
}

std::unique_ptr<TestClient> connectedClient(const Server& server, bool localIpc) {
    auto client = std::make_unique<TestClient>();
    client->setAddress(server.address());
    client->setLocalIPCEnabled(localIpc);
    QSignalSpy connected(client.get(), &zel::rpc::Client::is_connected);
    client->connectToServer(5000);
    EXPECT_TRUE(waitUntil([&] { return connected.count() == 1; })) << "client did not connect";
    return client;
}

} // namespace bustest
