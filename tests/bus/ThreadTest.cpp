// A client that lives on a thread of its own: moved there with moveToThread, it must connect,
// retry and deliver with that thread's event loop.

#include "BusFixture.h"

#include <gtest/gtest.h>

#include <QMutex>
#include <QStringList>
#include <QThread>

#include <atomic>

using namespace bustest;
using Client = zel::valdrimo::rpc::Client;

namespace {

// Collects Qt's warnings about timers used from the wrong thread while it exists.
class TimerWarnings {
public:
    TimerWarnings() { s_previous = qInstallMessageHandler(&TimerWarnings::handle); }
    ~TimerWarnings() { qInstallMessageHandler(s_previous); }

    QStringList seen() const {
        QMutexLocker lock(&s_mutex);
        return s_seen;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (text.contains(QLatin1String("Timers cannot"))) {
            QMutexLocker lock(&s_mutex);
            s_seen << text;
        }
        if (s_previous)
            s_previous(type, context, text);
    }

    static inline QtMessageHandler s_previous = nullptr;
    static inline QMutex s_mutex;
    static inline QStringList s_seen;
};

TEST(ClientThread, MovedClientRetriesAndDeliversOnItsOwnThread) {
    testkit::application("bustest");
    TimerWarnings warnings;
    const testkit::HeldPort held; // refused until the server listens on it
    const int port = held.port();
    const QString address = QStringLiteral("127.0.0.1:%1").arg(port);

    // The client lives on the worker and is deleted there, also when an assertion fails.
    struct Worker : QThread {
        Client* client = new Client;
        ~Worker() override {
            if (!isRunning())
                start();
            QMetaObject::invokeMethod(
                client, [this] { delete client; }, Qt::BlockingQueuedConnection);
            quit();
            wait();
        }
    } worker;
    worker.start();
    Client* moved = worker.client;
    moved->setAddress(address);
    moved->setAutoReconnectEnabled(true, 50);
    moved->set_zel_valdrimo_rpc_omnidrive_enabled(true);
    moved->moveToThread(&worker);

    std::atomic<int> up{0}, down{0}, received{0};
    std::atomic<bool> onWorker{true};
    QObject::connect(moved, &Client::is_connected, [&] { ++up; });
    QObject::connect(moved, &Client::is_disconnected, [&] { ++down; });
    QObject::connect(moved, &Client::omnidrive_changed,
                     [&](float vx, float, float, const zel::rpc::ClientInfo&) {
                         onWorker = onWorker && QThread::currentThread() == &worker;
                         if (vx == 1.5f)
                             ++received;
                     });

    // Nobody listens yet: refused, then retried every 50 ms from the worker's event loop.
    QMetaObject::invokeMethod(moved, [moved] { moved->connectToServer(2000); });
    ASSERT_TRUE(spinUntil([&] { return down == 1; }));

    testkit::BusServer server(BUSSERVER_PATH, port);
    ASSERT_TRUE(server.listening()) << server.process().output();
    ASSERT_TRUE(spinUntil([&] { return up == 1; })) << "the retry must reach the server";

    // The subscription made before the move reaches the server; values arrive on the worker.
    Client peer;
    peer.setAddress(address);
    QSignalSpy peerUp(&peer, &Client::is_connected);
    peer.connectToServer(5000);
    ASSERT_TRUE(spinUntil([&] { return peerUp.count() == 1; }));
    ASSERT_TRUE(spinUntil([&] {
        peer.set_omnidrive(1.5f, 0, 0);
        spinFor(20ms);
        return received > 0;
    }));
    EXPECT_TRUE(onWorker);

    // Published from the worker itself, too.
    QSignalSpy seen(&peer, &Client::gyroscope_changed);
    peer.set_zel_valdrimo_rpc_gyroscope_enabled(true);
    ASSERT_TRUE(spinUntil([&] {
        QMetaObject::invokeMethod(moved, [moved] { moved->set_gyroscope(0.25, 0.5); });
        spinFor(20ms);
        return seen.count() > 0;
    }));
    EXPECT_EQ(seen.first()[0].toDouble(), 0.25);

    EXPECT_TRUE(warnings.seen().isEmpty()) << warnings.seen().join(QLatin1Char('\n')).toStdString();
}

} // namespace
