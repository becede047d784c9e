/*
 * Raises the calling thread to SCHED_FIFO with locked memory and reports the outcome as plain
 * values for describeRealTime to turn into text. RealTimeBudget measures the thread's CPU time per
 * second. It drops the thread to SCHED_OTHER above the budget and restores FIFO once usage falls
 * to a fifth of it. Construct it and call check() on the guarded thread only, since both clocks
 * read that thread.
 */
#include "RealTime.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <sys/mman.h>

namespace {
// The calling thread only (Linux schedules threads); its children start as ordinary ones.
int setPolicy(int policy, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    // Pid 0 is the calling thread. SCHED_RESET_ON_FORK makes its children start under the normal
    // policy.
    return ::sched_setscheduler(0, policy | SCHED_RESET_ON_FORK, &param);
}

qint64 nanoseconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return qint64(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Kilobytes of locked memory of this process, as /proc/self/status says; -1 when unreadable.
long lockedKilobytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // A line such as "VmLck:  120 kB": after the six-character key, the first space-separated
        // field is the count; toLong gives 0 if it does not parse.
        if (line.startsWith("VmLck:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}
} // namespace

RealTimeOutcome raiseToRealTime(int priority) {
    RealTimeOutcome outcome;
    outcome.priority = priority;
    // A priority of 0 or below makes no system call and reports Off.
    if (priority <= 0)
        return outcome;
    if (setPolicy(SCHED_FIFO, priority) != 0) {
        outcome.state = RealTimeOutcome::State::Refused;
        // errno is read right after the failing call, before anything can overwrite it.
        outcome.error = errno;
        return outcome;
    }
    outcome.state = RealTimeOutcome::State::Raised;
    // MCL_ONFAULT locks each page as it is first touched. A failed lock leaves the state Raised
    // and only records errno.
    if (::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) != 0)
        outcome.error = errno;
    else
        outcome.memoryLocked = lockedKilobytes() > 0;
    return outcome;
}

QString describeRealTime(const RealTimeOutcome& outcome) {
    const auto reason = [](int error) { return QString::fromLocal8Bit(std::strerror(error)); };
    switch (outcome.state) {
    case RealTimeOutcome::State::Off:
        return QStringLiteral("Real-time scheduling off (Realtime/priority)");
    case RealTimeOutcome::State::Refused:
        return QStringLiteral("Real-time scheduling refused (%1): the control loop runs at normal "
                              "priority and a busy CPU can delay its ticks and stops")
            .arg(reason(outcome.error));
    case RealTimeOutcome::State::Raised:
        break;
    }
    if (outcome.memoryLocked) {
        return QStringLiteral("Real-time scheduling: SCHED_FIFO priority %1 for the control loop, "
                              "memory locked")
            .arg(outcome.priority);
    }
    return QStringLiteral("Real-time scheduling: SCHED_FIFO priority %1 for the control loop; "
                          "memory not locked (%2)")
        .arg(outcome.priority)
        .arg(outcome.error ? reason(outcome.error) : QStringLiteral("the lock had no effect"));
}

RealTimeBudget::Verdict RealTimeBudget::judge(bool suspended, qint64 usedMs) {
    // Hysteresis: suspend above 300 ms, resume only at 60 ms or less. Example: 100 ms while
    // suspended is Keep, and 100 ms while running is Keep too.
    if (!suspended)
        return usedMs > kBudgetMs ? Verdict::Suspend : Verdict::Keep;
    return usedMs <= kBudgetMs / 5 ? Verdict::Resume : Verdict::Keep;
}

QString RealTimeBudget::describe(Verdict change, qint64 usedMs) {
    if (change == Verdict::Suspend)
        return QStringLiteral("Real-time scheduling suspended: the control loop used %1 ms of "
                              "CPU in one second")
            .arg(usedMs);
    return QStringLiteral("Real-time scheduling resumed");
}

RealTimeBudget::RealTimeBudget(int priority)
    : _priority(priority), _lastCpuNs(nanoseconds(CLOCK_THREAD_CPUTIME_ID)),
      _lastNs(nanoseconds(CLOCK_MONOTONIC)) {}

RealTimeBudget::Verdict RealTimeBudget::check(qint64* usedMsOut) {
    const qint64 cpu = nanoseconds(CLOCK_THREAD_CPUTIME_ID);
    const qint64 now = nanoseconds(CLOCK_MONOTONIC);
    // Per second, however late the check came.
    const qint64 usedMs = (cpu - _lastCpuNs) / std::max<qint64>(1, (now - _lastNs) / 1000);
    _lastCpuNs = cpu;
    _lastNs = now;
    *usedMsOut = usedMs;
    switch (judge(_suspended, usedMs)) {
    case Verdict::Keep:
        return Verdict::Keep;
    case Verdict::Suspend:
        // If the policy change fails, _suspended stays as it was and Keep is returned, so the next
        // check tries again.
        if (setPolicy(SCHED_OTHER, 0) != 0)
            return Verdict::Keep;
        _suspended = true;
        return Verdict::Suspend;
    case Verdict::Resume:
        if (setPolicy(SCHED_FIFO, _priority) != 0)
            return Verdict::Keep;
        _suspended = false;
        return Verdict::Resume;
    }
    // Reached only for a Verdict outside the enum.
    return Verdict::Keep;
}
