#pragma once

#include <QObject>

class QSocketNotifier;
class QTimer;

// A repeating timer whose expirations lie on a fixed schedule of the monotonic clock: start()
// plus whole intervals, to the nanosecond. A late wake-up delays the tick it wakes for, not the
// ones after it; after a stall longer than an interval the missed ticks are not made up, the next
// one comes at its place in the schedule. The event loop is woken once per expiration (a kernel
// timer on a descriptor); where the kernel gives no such timer it falls back to a precise QTimer.
// Lives on the thread that made it, like a QTimer.
class TickTimer : public QObject {
    Q_OBJECT
public:
    explicit TickTimer(QObject* parent = nullptr);
    ~TickTimer() override;

    void setInterval(int ms);
    int interval() const { return _intervalMs; }
    bool isActive() const { return _active; }
    // (Re)starts the schedule: the first expiry one interval from now.
    void start();
    void stop();

signals:
    void timeout();

private:
    void expired();

    int _fd = -1;
    QSocketNotifier* _notifier = nullptr;
    QTimer* _fallback = nullptr;
    int _intervalMs = 0;
    bool _active = false;
};
