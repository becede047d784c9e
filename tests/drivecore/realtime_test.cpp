// The control thread's real-time policy, set in a child process of the test (the policy and the
// locked memory stay with it): raised for that thread alone, refused without the right to it.
#include "RealTime.h"

#include <gtest/gtest.h>

#include <fstream>
#include <linux/capability.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

int policyOf(pid_t tid) {
    return ::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
}

// Raises the calling thread as the control thread raises itself; the line drivecore logs of it.
QString enterRealTime(int priority) {
    return describeRealTime(raiseToRealTime(priority));
}

// Whether the calling thread runs under a real-time policy.
bool runsRealTime() {
    const int policy = policyOf(0);
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

// Takes CAP_SYS_NICE from the calling thread: an ordinary user's rights to real-time scheduling.
bool dropSysNice() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
    data[CAP_TO_INDEX(CAP_SYS_NICE)].permitted &= ~CAP_TO_MASK(CAP_SYS_NICE);
    return ::syscall(SYS_capset, &header, data) == 0;
}

// The process's locked memory as /proc shows it, kB.
long lockedKb() {
    std::ifstream status("/proc/self/status");
    std::string field;
    long kb = 0;
    while (status >> field) {
        if (field == "VmLck:" && status >> kb)
            return kb;
    }
    return 0;
}

// Runs body in a child process; its exit code, or -1.
int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(RealTime, RaisesTheCallingThreadAloneAndNothingItStartsLater) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, as on the robot";
    const int code = inChild([] {
        const QString line = enterRealTime(30);
        // The line says what /proc shows: a sanitizer's runtime makes the lock a no-op.
        const bool locked = lockedKb() > 0;
        if (!line.contains(QLatin1String("SCHED_FIFO priority 30")) ||
            line.contains(QLatin1String("memory locked")) != locked ||
            line.contains(QLatin1String("memory not locked")) == locked)
            return 1;
        sched_param param{};
        if (policyOf(0) != SCHED_FIFO || ::sched_getparam(0, &param) != 0 ||
            param.sched_priority != 30 || !runsRealTime())
            return 2;
        int threadPolicy = -1;
        std::thread([&] { threadPolicy = policyOf(0); }).join();
        if (threadPolicy != SCHED_OTHER)
            return 3;
        if (inChild([] { return policyOf(0) == SCHED_OTHER ? 0 : 1; }) != 0)
            return 4;
        return 0;
    });
    EXPECT_EQ(code, 0) << "1: log line, 2: policy, 3: a later thread, 4: a child process";
}

TEST(RealTime, OffOrNotAllowedLeavesTheThreadOrdinaryAndSaysSo) {
    const struct {
        const char* name;
        int priority;
        bool unprivileged;
        const char* line;
    } cases[] = {
        {"off", 0, false, "Real-time scheduling off"},
        {"no right to it", 50, true, "Real-time scheduling refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int code = inChild([&] {
            if (c.unprivileged) {
                const rlimit none{0, 0};
                if (::setrlimit(RLIMIT_RTPRIO, &none) != 0 || !dropSysNice())
                    return 10;
            }
            const QString line = enterRealTime(c.priority);
            if (!line.startsWith(QLatin1String(c.line)))
                return 1;
            return policyOf(0) == SCHED_OTHER && !runsRealTime() ? 0 : 2;
        });
        EXPECT_EQ(code, 0) << "1: log line, 2: policy, 10: could not drop the right";
    }
}

TEST(RealTime, BudgetSuspendsAboveItAndResumesWellBelowIt) {
    using V = RealTimeBudget::Verdict;
    const qint64 budget = RealTimeBudget::kBudgetMs;
    const struct {
        bool suspended;
        qint64 usedMs;
        V verdict;
    } cases[] = {
        {false, 20, V::Keep},    {false, budget, V::Keep},        {false, budget + 1, V::Suspend},
        {true, budget, V::Keep}, {true, budget / 5 + 1, V::Keep}, {true, budget / 5, V::Resume},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RealTimeBudget::judge(c.suspended, c.usedMs), c.verdict)
            << c.suspended << " " << c.usedMs;
}

} // namespace
