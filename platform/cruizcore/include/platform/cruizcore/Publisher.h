#pragma once

#include "zel/cruizcore/Com.h"
#include "zel/cruizcore/GyroscopeShm.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <atomic>

class QTimer;

namespace zel {
namespace rpc {
class ClientInfoSet;
}
namespace valdrimo {
namespace rpc {
class Client;
}
} // namespace valdrimo

namespace cruizcore {

// A gyroscope that feeds the robot: every good packet goes into the gyroscope shared-memory
// block, and, while some bus client subscribes gyroscope_ext, is reported through report() at
// most once per publish interval (20 ms until setRate() or the "~/CruizCore/pubrate" parameter
// says otherwise). report() is emitted on the receive thread; connect it to the bus client
// (a queued call then carries it to the client's thread).
//
// Call start() at every bus connection. attachSharedMemory() may also be called before the first
// connection so the block is filled while the bus is down.
//
// With the reopen watchdog enabled, a receive thread that has ended is found within a second and
// the gyroscope is opened again; a failed reopen quits the application. Without it, the owner
// hears of the end through stopped() (on the receive thread).
//
// Subclasses that override callbacks must call close() in their destructor.
class Publisher : public QObject, public Com {
    Q_OBJECT
public:
    Publisher(Sensor_t sensor, zel::valdrimo::rpc::Client* client, bool reopenWatchdog);
    ~Publisher() override;

    // Stores the device, logs "Trying <device>" and opens it (see Com::open).
    bool open(const QString& device);
    // hz > 0: interval = 1000 / hz ms (truncated); otherwise the interval stays.
    void setRate(double hz);
    // (Re)attaches the shared-memory block; logs when it is missing or too small.
    bool attachSharedMemory();

    const QString& device() const { return _device; }
    int interval() const { return _interval.load(); }
    int subscribers() const { return _subscribers.load(); }
    bool hasSharedMemory() const { return _shm.hasBlock(); }

    void dataReceivedEvent(float rate, float angle) override;
    void errorReport(const char* text) override;

signals:
    void report(float angle, float rate);

public slots:
    void start();
    void on_client_gyroscope_ext_info_changed(const zel::rpc::ClientInfoSet& clients);
    void on_watchdog_timeout();

private:
    static int intervalFor(double hz);

    zel::valdrimo::rpc::Client* const _client;
    const bool _reopenWatchdog;
    QString _device;
    std::atomic<int> _subscribers{0};
    QElapsedTimer _publishClock; // receive thread only
    std::atomic<int> _interval{20};
    zel::valdrimo::shm::Gyroscope _shm;
    QTimer* _watchdog = nullptr;
};

} // namespace cruizcore
} // namespace zel
