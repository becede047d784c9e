// drivecore's stop on time when the machine itself is late: a process stopped and woken again
// past the set-point's deadline, and CPU-bound programs on every core. The control thread runs
// under a real-time policy, alone of drivecore's threads.
#include "Rig.h"

#include <QDir>
#include <gtest/gtest.h>

#include <csignal>
#include <sched.h>

namespace drivecoretest {
namespace {

using Frame = sim::ioboard::SimBoard::Frame;
using sim::ioboard::SimBoard;
using namespace std::chrono_literals;

int policyOf(pid_t tid) {
    return ::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
}

TEST(DrivecoreRealTime, TheControlThreadAloneRunsAtTheConfiguredPriority) {
    const struct {
        const char* name;
        const char* conf;
        int policy;
        int priority;
        const char* line;
    } cases[] = {
        {"default", "", SCHED_FIFO, 50, "SCHED_FIFO priority 50 for the control loop"},
        {"chosen", "[Realtime]\npriority=20\n", SCHED_FIFO, 20, "SCHED_FIFO priority 20"},
        {"off", "[Realtime]\npriority=off\n", SCHED_OTHER, 0, "Real-time scheduling off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(RigOptions(c.conf));
        const pid_t pid = rig.drivecore->pid();
        ASSERT_TRUE(rig.drivecore->waitForOutput(c.line, testkit::in(30)))
            << rig.drivecore->output();
        EXPECT_EQ(policyOf(pid), c.policy);
        sched_param param{};
        ASSERT_EQ(::sched_getparam(pid, &param), 0);
        EXPECT_EQ(param.sched_priority, c.priority);
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (task.toInt() != pid) {
                EXPECT_EQ(policyOf(task.toInt()), SCHED_OTHER) << "thread " << qPrintable(task);
            }
        }
    }
    Rig refused(RigOptions("[Realtime]\npriority=100\n", {}, {}, false));
    EXPECT_EQ(refused.drivecore->waitForExit(testkit::in(30)), 1);
    EXPECT_NE(refused.drivecore->output().find("Realtime/priority must be off or a number"),
              std::string::npos);
}

// Stopped 300 ms after the last command, for 300 ms: on waking, the set-point is 100 ms past its
// deadline, and the first frame carries zeros whichever timer is served first.
TEST(DrivecoreRealTime, AProcessWokenPastTheDeadlineSendsZerosFirst) {
    const struct {
        const char* name;
        const char* conf;
    } cases[] = {
        {"real-time", ""},
        {"ordinary", "[Realtime]\npriority=off\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(RigOptions(c.conf));
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(round);
            const int driving = rig.frameCount();
            const int64_t last = rig.drive(0, 0.3f, 0, 400);
            ASSERT_GE(rig.waitForFrame(
                          driving, [](const Frame& f) { return setpointsOf(f).rpm[0] > 0; },
                          testkit::in(10)),
                      0);
            pauseUntil(last + 300000);
            rig.drivecore->signal(SIGSTOP);
            pauseUntil(last + 600000);
            const int from = rig.frameCount();
            rig.drivecore->signal(SIGCONT);
            ASSERT_GE(rig.waitForFrame(
                          from, [](const Frame&) { return true; }, testkit::in(10)),
                      0);
            const Frame first = rig.framesFrom(from).first();
            EXPECT_TRUE(allStopped(first)) << qPrintable(first.summary);
            // The watchdog's record still follows, as it always did.
            EXPECT_TRUE(testkit::waitForFile(rig.sandbox.log() + "/drivecore", "Motor timeout",
                                             testkit::in(10)));
            pauseUntil(SimBoard::nowUsec() + 100000);
        }
    }
}

} // namespace
} // namespace drivecoretest
