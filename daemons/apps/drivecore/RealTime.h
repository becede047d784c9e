#pragma once

#include <QString>
#include <QtGlobal>

// Real-time scheduling of the control thread (the 20 ms tick, the command age check and the
// board's I/O). The thread that calls raiseToRealTime() runs under SCHED_FIFO, so that CPU-bound
// programs cannot hold a tick or a stop back. Only that thread: a thread or program it starts
// later runs as an ordinary one (reset on fork), and the kernel's real-time throttling is left as
// it is. Nothing here writes a log record: the outcomes are plain values that an ordinary thread
// turns into text (describe...), so that the control thread never formats one.

struct RealTimeOutcome {
    enum class State { Off, Refused, Raised };
    State state = State::Off;
    int priority = 0;
    int error = 0;             // Refused: errno of the policy; Raised: errno of the lock, or 0
    bool memoryLocked = false; // Raised: /proc shows locked memory after the lock
};

// Puts the calling thread under SCHED_FIFO at `priority` (1 to 99; 0: leave it as it is) and locks
// the process's memory, present and future, page by page as each is first touched: what the
// control thread touches stays resident, what nothing touches is never made resident (thread
// stacks, malloc arenas, the sanitizers' shadow). Memory counts as locked only when /proc shows it
// so (a sanitizer's runtime turns the lock into a no-op).
RealTimeOutcome raiseToRealTime(int priority);

// The one log line that says what came of it: raised, off, or refused (not allowed, as for a user
// without the right to real-time scheduling), and whether memory is locked.
QString describeRealTime(const RealTimeOutcome& outcome);

// The control thread's CPU budget while it runs real-time: a flood handled on it must not take a
// core. check(), called on the guarded thread about once a second, compares the thread's CPU time
// with the budget; above it, the thread runs as an ordinary one until a second within a fifth of
// the budget. check() returns the change it made (Keep: none), for the caller to hand on.
class RealTimeBudget {
public:
    // Whether a thread that used `usedMs` of CPU in one second may keep (or take back) its
    // real-time policy.
    enum class Verdict { Keep, Suspend, Resume };
    static Verdict judge(bool suspended, qint64 usedMs);
    static constexpr qint64 kBudgetMs = 300; // of each second; the loop needs about 20

    // The log line of a change (Suspend or Resume) after a second of usedMs.
    static QString describe(Verdict change, qint64 usedMs);

    // On the guarded thread, once it runs at `priority`.
    explicit RealTimeBudget(int priority);

    // On the guarded thread. *usedMs: CPU ms per second since the last check.
    Verdict check(qint64* usedMs);

private:
    int _priority;
    qint64 _lastCpuNs;
    qint64 _lastNs;
    bool _suspended = false;
};
