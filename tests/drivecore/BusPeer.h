#pragma once
// A bus client inside the test process, with the last value and the count of every topic it
// listens to, and waits that spin the Qt event loop until a condition holds.

#include "testkit.h"

#include "zel/valdrimo/rpc/Client.h"

#include <QMap>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <string>

namespace drivecoretest {

// Creates the process's QCoreApplication once.
void ensureApplication();

// Runs the event loop until cond() holds or the deadline passes; returns cond().
bool spinUntil(const std::function<bool()>& cond, testkit::Deadline deadline);

// The bus server as a process on a free port.
class BusServer {
public:
    BusServer();
    std::string address() const { return m_server->address(); }
    testkit::Process& process() { return m_server->process(); }
    // Kills the server (SIGKILL) and starts a new one on the same port.
    void restart();

private:
    void start(int port);
    std::unique_ptr<testkit::BusServer> m_server;
};

class BusPeer {
public:
    explicit BusPeer(const std::string& address);
    ~BusPeer();

    zel::valdrimo::rpc::Client& client() { return *m_client; }
    bool waitConnected(testkit::Deadline deadline);

    // Last values of a topic, empty when none came; and how many came.
    QVariantList last(const QString& topic) const { return m_last.value(topic); }
    int count(const QString& topic) const { return m_count.value(topic); }
    // Waits until the topic has come at least n more times than now... or at all.
    bool waitFor(const QString& topic, testkit::Deadline deadline, int atLeast = 1);
    void reset(const QString& topic) {
        m_last.remove(topic);
        m_count.remove(topic);
    }

private:
    void record(const QString& topic, const QVariantList& values);
    std::unique_ptr<zel::valdrimo::rpc::Client> m_client;
    QMap<QString, QVariantList> m_last;
    QMap<QString, int> m_count;
};

} // namespace drivecoretest
