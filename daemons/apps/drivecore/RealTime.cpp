#include "RealTime.h"

#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <sys/mman.h>

namespace {
// Memory the sanitizers reserve (shadow memory, terabytes) must not be made resident at once:
// there, each page is locked as it is first touched.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kLockFlags = MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
constexpr int kLockFlags = MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT;
#else
constexpr int kLockFlags = MCL_CURRENT | MCL_FUTURE;
#endif
#else
constexpr int kLockFlags = MCL_CURRENT | MCL_FUTURE;
#endif

// The calling thread only (Linux schedules threads); its children start as ordinary ones.
int setPolicy(int policy, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return ::sched_setscheduler(0, policy | SCHED_RESET_ON_FORK, &param);
}

qint64 nanoseconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return qint64(t.tv_sec) * 1000000000LL + t.tv_nsec;
}
} // namespace

QString enterRealTime(int priority) {
    if (priority <= 0)
        return QStringLiteral("Real-time scheduling off (Realtime/priority)");
    if (setPolicy(SCHED_FIFO, priority) != 0) {
        return QStringLiteral("Real-time scheduling refused (%1): the control loop runs at normal "
                              "priority and a busy CPU can delay its ticks and stops")
            .arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (::mlockall(kLockFlags) != 0) {
        return QStringLiteral("Real-time scheduling: SCHED_FIFO priority %1 for the control loop; "
                              "memory not locked (%2)")
            .arg(priority)
            .arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    return QStringLiteral("Real-time scheduling: SCHED_FIFO priority %1 for the control loop, "
                          "memory locked")
        .arg(priority);
}

bool runsRealTime() {
    const int policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

RealTimeBudget::Verdict RealTimeBudget::judge(bool suspended, qint64 usedMs) {
    if (!suspended)
        return usedMs > kBudgetMs ? Verdict::Suspend : Verdict::Keep;
    return usedMs <= kBudgetMs / 5 ? Verdict::Resume : Verdict::Keep;
}

RealTimeBudget::RealTimeBudget(int priority, QObject* parent)
    : QObject(parent), _priority(priority), _lastCpuNs(nanoseconds(CLOCK_THREAD_CPUTIME_ID)),
      _lastNs(nanoseconds(CLOCK_MONOTONIC)) {
    auto* timer = new QTimer(this);
    timer->setInterval(1000);
    connect(timer, &QTimer::timeout, this, &RealTimeBudget::check);
    timer->start();
}

void RealTimeBudget::check() {
    const qint64 cpu = nanoseconds(CLOCK_THREAD_CPUTIME_ID);
    const qint64 now = nanoseconds(CLOCK_MONOTONIC);
    // Per second, however late the timer came.
    const qint64 usedMs = (cpu - _lastCpuNs) / std::max<qint64>(1, (now - _lastNs) / 1000);
    _lastCpuNs = cpu;
    _lastNs = now;
    switch (judge(_suspended, usedMs)) {
    case Verdict::Keep:
        return;
    case Verdict::Suspend:
        if (setPolicy(SCHED_OTHER, 0) != 0)
            return;
        _suspended = true;
        emit log(QStringLiteral("Real-time scheduling suspended: the control loop used %1 ms of "
                                "CPU in one second")
                     .arg(usedMs),
                 0);
        return;
    case Verdict::Resume:
        if (setPolicy(SCHED_FIFO, _priority) != 0)
            return;
        _suspended = false;
        emit log(QStringLiteral("Real-time scheduling resumed"), 0);
        return;
    }
}
