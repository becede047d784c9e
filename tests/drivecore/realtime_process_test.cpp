// drivecore's stop on time when the machine itself is late: a process stopped and woken again
// past the set-point's deadline, and CPU-bound programs on every core. The control thread runs
// under a real-time policy, alone of drivecore's threads, and runs as an ordinary one when
// real-time scheduling is off.
#include "Rig.h"

#include "zel/valdrimo3/serialio/utils.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <unistd.h>

namespace drivecoretest {
namespace {

using Frame = sim::ioboard::SimBoard::Frame;
using sim::ioboard::SimBoard;
using namespace std::chrono_literals;

// Writes a frame of a tag nobody sends toward the board on the line drivecore writes to, and waits
// for the board to read it: every frame written to the line before it has then been read too,
// however long the kernel or a loaded machine held it. Returns the index after the marker's, or -1.
int markLine(Rig& rig) {
    const int before = rig.frameCount();
    const QString slave = rig.board.slavePath();
    const int fd = ::open(QFile::encodeName(slave).constData(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    const QByteArray marker = zel::valdrimo3::serialio::makeFrame(QByteArray("\xF0\x00", 2));
    const bool written = ::write(fd, marker.constData(), marker.size()) == marker.size();
    ::close(fd);
    if (!written)
        return -1;
    const int at = rig.waitForFrame(
        before, [](const Frame& f) { return f.summary.startsWith(QLatin1String("tags 240")); },
        testkit::in(10));
    return at < 0 ? -1 : at + 1;
}

// Whether the thread, stopped, was stopped inside a system call (a wait) rather than in its own
// code: /proc/<tid>/syscall then starts with the call's number instead of -1.
bool stoppedInSystemCall(pid_t tid) {
    std::ifstream file("/proc/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return bool(file >> number) && number >= 0;
}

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
        const pid_t control = controlThread(pid);
        ASSERT_NE(control, 0) << "no control thread";
        EXPECT_EQ(policyOf(control), c.policy);
        sched_param param{};
        ASSERT_EQ(::sched_getparam(control, &param), 0);
        EXPECT_EQ(param.sched_priority, c.priority);
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (task.toInt() != control) {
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
            const pid_t pid = rig.drivecore->pid();
            int64_t last = 0;
            bool idle = false;
            for (int attempt = 0; attempt < 20 && !idle; ++attempt) {
                // One command, and the first frame that carries it: drivecore took the command
                // before that frame went out, however late a loaded machine let it read the bus.
                const int driving = rig.frameCount();
                rig.drive(0, 0.3f, 0, 0);
                const int moving = rig.waitForFrame(
                    driving, [](const Frame& f) { return setpointsOf(f).rpm[0] > 0; },
                    testkit::in(10));
                ASSERT_GE(moving, 0);
                last = rig.board.frames().at(moving).usec;
                pauseUntil(last + 300000);
                rig.drivecore->signal(SIGSTOP);
                ASSERT_TRUE(testkit::waitUntil([&] { return testkit::processState(pid) == 'T'; },
                                               testkit::in(10)));
                // A tick stopped between its step and the write of its frame sends that frame
                // on waking, whatever the step checked: the round counts only when the control
                // thread was stopped in a system call, waiting, and not in the middle of a tick.
                idle = stoppedInSystemCall(controlThread(pid));
                if (!idle) {
                    const int from = rig.frameCount();
                    rig.drivecore->signal(SIGCONT);
                    ASSERT_GE(rig.waitForFrame(from, allStopped, testkit::in(10)), 0);
                }
            }
            ASSERT_TRUE(idle) << "drivecore was never stopped outside a tick";
            // Once it is stopped it writes nothing more; the marker comes after every frame it
            // wrote before, so the first frame after the wake-up is the first after the marker.
            const int from = markLine(rig);
            ASSERT_GE(from, 0);
            pauseUntil(std::max(last + 600000, SimBoard::nowUsec() + 100000));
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
