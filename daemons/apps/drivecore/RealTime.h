#pragma once

#include <QObject>
#include <QString>

// Real-time scheduling of the control loop. The thread that calls enterRealTime() (drivecore's
// main thread: the 20 ms tick, the board's I/O and the bus commands that feed them) runs under
// SCHED_FIFO, so that CPU-bound programs cannot hold a tick or a stop back. Only that thread: a
// thread or program it starts later runs as an ordinary one (reset on fork), and the kernel's
// real-time throttling is left as it is.

// Puts the calling thread under SCHED_FIFO at `priority` (1 to 99; 0: leave it as it is) and locks
// the process's memory, present and future, so that no page fault waits on the disk. Returns the
// one log line that says what came of it: raised, off, or refused (not allowed, as for a user
// without the right to real-time scheduling).
QString enterRealTime(int priority);

// Whether the calling thread runs under a real-time policy.
bool runsRealTime();

// The control thread's CPU budget while it runs real-time: a flood of bus traffic handled on it
// must not take a core. Once a second it compares the thread's CPU time with the budget; above
// it, the thread runs as an ordinary one until a second within a fifth of the budget, and each
// change is logged once. Lives on the thread it guards.
class RealTimeBudget : public QObject {
    Q_OBJECT
public:
    // Whether a thread that used `usedMs` of CPU in one second may keep (or take back) its
    // real-time policy.
    enum class Verdict { Keep, Suspend, Resume };
    static Verdict judge(bool suspended, qint64 usedMs);
    static constexpr qint64 kBudgetMs = 300; // of each second; the loop needs about 20

    RealTimeBudget(int priority, QObject* parent = nullptr);

signals:
    void log(const QString& message, int level);

private:
    void check();

    int _priority;
    qint64 _lastCpuNs;
    qint64 _lastNs;
    bool _suspended = false;
};
