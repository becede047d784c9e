#pragma once
// A bus client inside the test process, with the last value and the count of every topic it
// listens to.

#include "qtkit.h"
#include "testkit.h"

#include "zel/valdrimo/rpc/Client.h"

#include <QMap>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <string>

namespace drivecoretest {

using testkit::spinUntil;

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
