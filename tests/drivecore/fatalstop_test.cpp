// drivecore's last act on a fatal signal, in a child process of the test: the frame armed at
// start-up reaches the descriptor before the signal ends the process, also when the fault is a
// stack overflow (no room left on the thread's own stack for the handler), and after a frame
// whose write was in flight on another thread.
#include "FatalStop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Deep enough to overflow any thread's stack; the frame is used after the call so that it is
// not turned into a loop.
int overflow(int depth) {
    volatile char frame[4096];
    frame[0] = char(depth);
    return depth == -1 ? 0 : overflow(depth + 1) + frame[0];
}

enum class Fault { Segv, Abort, MainOverflow, ThreadOverflow, WriteInFlight };

[[noreturn]] void crash(Fault fault, int fd) {
    switch (fault) {
    case Fault::Segv:
        ::raise(SIGSEGV);
        break;
    case Fault::Abort:
        std::abort();
    case Fault::MainOverflow:
        overflow(0);
        break;
    case Fault::WriteInFlight: {
        // A write begun before the fault goes out before the zeros; one that would begin after
        // it does not go out at all.
        std::atomic<bool> inside{false};
        std::thread writer([&] {
            const fatalstop::FrameWrite inFlight;
            inside = true;
            while (inFlight.allowed()) {
            }
            const fatalstop::FrameWrite late;
            if (late.allowed()) [[maybe_unused]]
                const ssize_t n = ::write(fd, "late", 4);
            [[maybe_unused]] const ssize_t n = ::write(fd, "move", 4);
        });
        while (!inside) {
        }
        ::raise(SIGSEGV);
        writer.join();
        break;
    }
    case Fault::ThreadOverflow: {
        std::thread t([] {
            fatalstop::prepareThread();
            overflow(0);
        });
        t.join();
        break;
    }
    }
    ::_exit(3); // not reached: the fault ends the process
}

TEST(FatalStop, TheFrameGoesOutBeforeTheFaultEndsTheProcess) {
    const struct {
        const char* name;
        Fault fault;
        int signal;
    } rows[] = {
        {"SIGSEGV raised", Fault::Segv, SIGSEGV},
        {"abort()", Fault::Abort, SIGABRT},
        {"stack overflow of the main thread", Fault::MainOverflow, SIGSEGV},
        {"stack overflow of a prepared thread", Fault::ThreadOverflow, SIGSEGV},
        {"a frame write in flight on another thread", Fault::WriteInFlight, SIGSEGV},
    };
    static const char kFrame[] = "\x02zero frame\x03";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0) << std::strerror(errno);
        if (child == 0) {
            ::close(pipeFds[0]);
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            if (!fatalstop::arm(pipeFds[1], kFrame, sizeof kFrame - 1))
                ::_exit(2);
            crash(row.fault, pipeFds[1]); // the handler writes on its own duplicate
        }
        ::close(pipeFds[1]);
        std::string got;
        char buf[64];
        for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            ASSERT_GT(n, 0) << std::strerror(errno);
            got.append(buf, std::size_t(n));
        }
        ::close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), row.signal);
        const std::string zeros(kFrame, sizeof kFrame - 1);
        EXPECT_EQ(got, row.fault == Fault::WriteInFlight ? "move" + zeros : zeros);
    }
}

} // namespace
