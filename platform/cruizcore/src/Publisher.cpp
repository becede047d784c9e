/*
 * Bridges a gyroscope's receive callbacks to shared memory and to the report() signal.
 * dataReceivedEvent() runs on the receive thread and writes every packet to the block. It emits
 * only while _subscribers is above zero and at least _interval ms have passed since the last
 * emission. The main thread writes those two atomics through start(), setRate() and the subscriber
 * slot. start() also attaches the block and creates the one-second watchdog that reopens _device
 * when the receive thread is no longer running.
 */
#include "platform/cruizcore/Publisher.h"

#include "zel/valdrimo/daemons/Log.h"
#include "zel/valdrimo/rpc/Client.h"

#include <QCoreApplication>
#include <QTimer>

#include <climits>
#include <cmath>

namespace zel {
namespace cruizcore {

namespace {
using zel::valdrimo::daemons::instanceVerbosity;
using zel::valdrimo::daemons::logToInstance;

// Uses six significant digits, so 0.5 prints as "0.5" and 1e-7 as "1e-07".
QString general(double value) {
    return QString::number(value, 'g', 6);
}
} // namespace

Publisher::Publisher(Sensor_t sensor, zel::valdrimo::rpc::Client* client, bool reopenWatchdog)
    : QObject(nullptr), Com(sensor), _client(client), _reopenWatchdog(reopenWatchdog) {
    // The clock runs from construction, so the first packet is reported as soon as the interval
    // has passed since then.
    _publishClock.start();
}

Publisher::~Publisher() {
    // The receive thread goes first: its callbacks use the block and this object.
    close();
    _shm.detach();
}

// A very small rate must not overflow the interval.
int Publisher::intervalFor(double hz) {
    const double ms = 1000.0 / hz;
    // For example, 3 Hz gives 333.33 ms and becomes 333, while 1e-7 Hz gives 1e10 ms and is
    // clamped to INT_MAX.
    return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

bool Publisher::open(const QString& device) {
    _device = device;
    logToInstance(QStringLiteral("Trying %1").arg(device), 0);
    return Com::open(device);
}

void Publisher::setRate(double hz) {
    if (hz > 0) {
        // This is an atomic store, because the receive thread reads _interval on each packet.
        _interval = intervalFor(hz);
        logToInstance(QStringLiteral("set rate to: %1 Hz").arg(general(hz)), 0);
    } else {
        logToInstance(QStringLiteral("invalid rate: %1 Hz").arg(general(hz)), 0);
    }
}

bool Publisher::attachSharedMemory() {
    switch (_shm.attachBlock()) {
    case zel::valdrimo::shm::Gyroscope::Attach::Attached:
        return true;
    case zel::valdrimo::shm::Gyroscope::Attach::TooSmall:
        // Treated as missing: the same line follows, for whoever watches the log for it.
        logToInstance(QStringLiteral("Gyroscope SHM is smaller than %1 bytes, not used")
                          .arg(zel::valdrimo::shm::Gyroscope::minimumSize),
                      0);
        break;
    case zel::valdrimo::shm::Gyroscope::Attach::Missing:
        break;
    }
    logToInstance(QStringLiteral("Gyroscope SHM is NULL"), 0);
    return false;
}

void Publisher::start() {
    // Repeated connections must not add connections or watchdogs.
    connect(_client, &zel::valdrimo::rpc::Client::gyroscope_ext_info_changed, this,
            &Publisher::on_client_gyroscope_ext_info_changed, Qt::UniqueConnection);
    _client->set_zel_valdrimo_rpc_gyroscope_ext_info_enabled(true);

    // A double default, so that a fractional rate in the file is read as such.
    const float pubrate =
        _client->getParameter(QStringLiteral("~/CruizCore/pubrate"), 50.0).toFloat();
    // A missing parameter yields 50, which gives 20 ms, and this replaces any earlier setRate()
    // value at each connection. A parameter that is zero or negative leaves the interval as it is.
    if (pubrate > 0) {
        const float ms = 1000.0f / pubrate;
        // This is the same clamp as intervalFor(), done in float: 50 Hz gives 20 ms.
        _interval = ms >= static_cast<float>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
    }

    // The result is ignored, because attachSharedMemory() already logs a block that is missing or
    // too small.
    attachSharedMemory();

    // The timer is made only once, so later start() calls only reconnect to the client.
    if (_reopenWatchdog && !_watchdog) {
        _watchdog = new QTimer(this);
        _watchdog->setInterval(1000);
        connect(_watchdog, &QTimer::timeout, this, &Publisher::on_watchdog_timeout);
        _watchdog->start();
    }
}

void Publisher::on_client_gyroscope_ext_info_changed(const zel::rpc::ClientInfoSet& clients) {
    // Zero subscribers stops report() on the receive thread, while the block is still written.
    _subscribers = static_cast<int>(clients.size());
}

void Publisher::on_watchdog_timeout() {
    if (isRunning()) {
        return;
    }
    logToInstance(QStringLiteral("CruizCore reopen %1").arg(_device), 1);
    // The old receive thread must end before open() starts a new one on the same device.
    close();
    if (!open(_device)) {
        // A failed reopen ends the event loop.
        QCoreApplication::quit();
    }
}

void Publisher::dataReceivedEvent(float rate, float angle) {
    // The block is written before the subscriber and interval checks, so it receives every packet.
    _shm.write(angle, rate);
    if (_subscribers.load() == 0) {
        return;
    }
    if (_publishClock.elapsed() < _interval.load()) {
        return;
    }
    // The clock restarts only when a report goes out, so the interval is measured between reports
    // rather than between packets.
    _publishClock.restart();
    // Skips building the formatted text when verbosity is zero. The factor converts radians to
    // degrees.
    if (instanceVerbosity() > 0) {
        logToInstance(QStringLiteral("rate: %1  angle: %2")
                          .arg(general(rate * 57.29577f), general(angle * 57.29577f)),
                      2);
    }
    // The signal takes the angle first, which is the reverse of the callback's argument order.
    emit report(angle, rate);
}

void Publisher::errorReport(const char* text) {
    logToInstance(QString::fromLatin1(text), 1);
}

} // namespace cruizcore
} // namespace zel
