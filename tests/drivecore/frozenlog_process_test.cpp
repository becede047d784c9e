// A log file on a filesystem that stops taking writes (fsfreeze, or an SD card busy with its own
// housekeeping), and drivecore's output sent to a file there, hold up none of its work: the
// watchdog's zero reaches the board, commands are obeyed and SIGTERM ends the program while
// /var/log stays frozen.
//
// /var/log is a small ext4 image on a loop device, mounted in the test's private mount namespace
// (the test runs as root); every path thaws it again, a failing or crashing test too.
#include "Rig.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace drivecoretest {
namespace {

using Frame = sim::ioboard::SimBoard::Frame;

// A velocity command's set-points are zero (motor 3 has its own channel on the omni chassis and
// may carry none).
bool commandedZero(const Frame& f) {
    const Setpoints s = setpointsOf(f);
    bool any = false;
    for (int rpm : s.rpm) {
        if (rpm != 0 && rpm != -1)
            return false;
        any = any || rpm == 0;
    }
    return any;
}

bool anyTurning(const Frame& f) {
    const Setpoints s = setpointsOf(f);
    for (int rpm : s.rpm)
        if (rpm != 0 && rpm != -1)
            return true;
    return false;
}

bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// The state letter of a process in /proc ('Z' once its main thread has ended while another
// thread is still in the kernel); 0 when it is gone.
char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// A small ext4 image mounted on a loop device at a folder of the test's own mount namespace,
// frozen on request. A guardian process holds the other end of a pipe: when the test ends,
// however it ends, the pipe closes and the guardian thaws and unmounts the filesystem.
class FrozenFilesystem {
public:
    // Why the machine cannot do it; empty when it can.
    static std::string unavailable() {
        if (::geteuid() != 0)
            return "loop mounts need root";
        if (::access("/dev/loop-control", W_OK) != 0)
            return "this machine cannot make loop devices (/dev/loop-control: " +
                   std::string(std::strerror(errno)) + ")";
        if (!run("command -v fsfreeze >/dev/null && command -v mkfs.ext4 >/dev/null"))
            return "fsfreeze or mkfs.ext4 is not installed";
        return {};
    }

    // Moves the calling thread (the test's, which starts every process) into a mount namespace
    // of its own, so that the mount is seen by this test and its programs alone.
    static bool enterPrivateNamespace() {
        return ::unshare(CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }

    // Makes the image in workDir and mounts it at dir; the error text, empty on success.
    std::string mountAt(const std::string& workDir, const std::string& dir) {
        const std::string image = workDir + "/var-log.img";
        if (!run("truncate -s 16M '" + image + "' && mkfs.ext4 -q -F '" + image + "'"))
            return "could not make the ext4 image";
        if (!run("mount -o loop '" + image + "' '" + dir + "'"))
            return "could not loop-mount the image (no loop device?)";
        m_dir = dir;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return "pipe: " + std::string(std::strerror(errno));
        const std::string script =
            "read x; fsfreeze -u \"$1\" 2>/dev/null; umount -l \"$1\" 2>/dev/null";
        m_guardian = ::fork();
        if (m_guardian == 0) {
            ::dup2(fds[0], STDIN_FILENO);
            ::execl("/bin/sh", "sh", "-c", script.c_str(), "sh", dir.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(fds[0]);
        m_guard = fds[1];
        return m_guardian > 0 ? std::string() : "fork: " + std::string(std::strerror(errno));
    }

    bool freeze() { return run("fsfreeze -f '" + m_dir + "'"); }
    void thaw() {
        if (!m_dir.empty())
            run("fsfreeze -u '" + m_dir + "' 2>/dev/null");
    }
    // Thaws and unmounts it from the test's namespace (the programs' copies go with them).
    void release() {
        thaw();
        if (!m_dir.empty())
            run("umount -l '" + m_dir + "' 2>/dev/null");
        m_dir.clear();
    }

    ~FrozenFilesystem() {
        release();
        if (m_guard >= 0)
            ::close(m_guard);
        if (m_guardian > 0)
            ::waitpid(m_guardian, nullptr, 0);
    }

private:
    std::string m_dir;
    int m_guard = -1;
    pid_t m_guardian = -1;
};

// Thaws before anything that waits for drivecore's end (the rig's destructor): a thread of it
// in the kernel on the frozen filesystem keeps the process from being reaped until then. The
// mount goes too, before the sandbox's folders are removed.
struct ThawFirst {
    FrozenFilesystem& filesystem;
    ~ThawFirst() { filesystem.release(); }
};

TEST(DrivecoreFrozenLog, WheelsStopCommandsAreObeyedAndSigtermEndsWhileTheLogIsFrozen) {
    const std::string why = FrozenFilesystem::unavailable();
    if (!why.empty())
        GTEST_SKIP() << why << "; the log test with a sink that never returns stands in";
    ASSERT_TRUE(FrozenFilesystem::enterPrivateNamespace()) << std::strerror(errno);

    const struct {
        const char* name;
        bool outputToFile; // standard output and error go to a file there too, as the main
                           // job's start script sends them
    } cases[] = {
        {"log file", false},
        {"log file and standard output", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrozenFilesystem filesystem;
        std::string mountError;
        RigOptions options;
        // The sanitizer build's leak check at the end stops every thread first, and waits for
        // one in the kernel on the frozen file: it is left out here.
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.process.env = {std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                               ":detect_leaks=0"};
        options.waitForTick = !c.outputToFile;
        // The rig reads its options after prepare, so the output file is named on the image.
        options.prepare = [&](const testkit::Sandbox& sandbox) {
            mountError = filesystem.mountAt(sandbox.root(), sandbox.log());
            if (c.outputToFile)
                options.process.outputFile = sandbox.log() + "/drivecore.out";
        };
        Rig rig(options);
        ThawFirst thawFirst{filesystem};
        ASSERT_EQ(mountError, "");
        const std::string logFile = rig.sandbox.log() + "/drivecore";
        ASSERT_TRUE(
            testkit::waitForFile(logFile, "Communication startup success", testkit::in(30)));

        // Driving, then the log's filesystem freezes, then the commands stop.
        rig.drive(0.3f, 0, 0, 600);
        ASSERT_TRUE(filesystem.freeze());
        const int from = rig.frameCount();
        const int64_t lastCommand = rig.drive(0.3f, 0, 0, 400);
        const int stop = rig.waitForFrame(
            from, [&](const Frame& f) { return f.usec > lastCommand && allStopped(f); },
            testkit::in(10));
        ASSERT_GE(stop, 0) << "the wheels kept turning";
        EXPECT_LT(rig.board.frames().at(stop).usec - lastCommand, 2000000);

        // Still frozen: a new command turns the wheels, and an explicit zero, sent while the
        // watchdog is fed, stops them.
        const int again = rig.frameCount();
        rig.drive(0.3f, 0, 0, 400);
        EXPECT_GE(rig.waitForFrame(again, anyTurning, testkit::in(10)), 0)
            << "a command was ignored";
        const int zeroFrom = rig.frameCount();
        bool zero = false;
        for (int i = 0; i < 30 && !zero; ++i) {
            rig.peer->client().set_omnidrive(0, 0, 0);
            zero = rig.waitForFrame(zeroFrom, commandedZero,
                                    testkit::in(std::chrono::milliseconds(100))) >= 0;
        }
        EXPECT_TRUE(zero) << "omnidrive 0 0 0 was not obeyed";

        // SIGTERM ends the program: its main thread returns while the writer may still sit in the
        // kernel on the frozen file, and the process is reaped with exit code 0 once it thaws.
        const pid_t pid = rig.drivecore->pid();
        rig.drivecore->signal(SIGTERM);
        EXPECT_TRUE(testkit::waitUntil(
            [&] {
                const char state = processState(pid);
                return state == 'Z' || state == 0;
            },
            testkit::in(10)))
            << "drivecore did not end on SIGTERM: state " << processState(pid);
        filesystem.thaw();
        EXPECT_EQ(rig.drivecore->waitForExit(testkit::in(30)), 0) << rig.drivecore->output();
    }
}

} // namespace
} // namespace drivecoretest
