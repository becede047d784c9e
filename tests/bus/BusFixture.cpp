#include "BusFixture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

#include <csignal>
#include <regex>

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

Server::Server(int port) {
    m_process = std::make_unique<testkit::Process>(
        BUSSERVER_PATH, std::vector<std::string>{"-listen=127.0.0.1:" + std::to_string(port)});
    if (!m_process->waitForStdout("listening on [^:]+:[0-9]+\\s", testkit::in(30))) {
        ADD_FAILURE() << "bus server did not start: " << m_process->output();
        return;
    }
    std::smatch m;
    const std::string out = m_process->stdoutText();
    if (std::regex_search(out, m, std::regex("listening on [^:]+:([0-9]+)")))
        m_port = std::stoi(m[1]);
}

void Server::kill() {
    m_process->signal(SIGKILL);
    m_process->waitForExit(testkit::in(30));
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
