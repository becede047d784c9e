// drivecore's last act on a fatal signal, in a child process of the test: the frame armed at
// start-up reaches the descriptor before the signal ends the process, also when the fault is a
// stack overflow (no room left on the thread's own stack for the handler, on a thread of the
// program's or on an output stream's writer started before the arming), after a frame whose write
// was in flight on another thread, and when a second fault comes on another thread while the
// first handler waits for that write.
#include "FatalStop.h"

#include "zel/valdrimo/daemons/AppendWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using zel::valdrimo::daemons::AppendPiece;
using zel::valdrimo::daemons::AppendWriter;

namespace {

// Deep enough to overflow any thread's stack; the frame is used after the call so that it is
// not turned into a loop.
int overflow(int depth) {
    volatile char frame[4096];
    frame[0] = char(depth);
    return depth == -1 ? 0 : overflow(depth + 1) + frame[0];
}

enum class Fault {
    Segv,
    Abort,
    MainOverflow,
    ThreadOverflow,
    WriterOverflow,
    WriteInFlight,
    SecondAbort,
    SecondSegv,
};

// Set by the main thread as it faults, by the writer's thread as it faults in turn.
std::atomic<bool> g_firstRaised{false};
std::atomic<bool> g_secondRaised{false};

// An output stream whose writer thread, given a piece, faults as the row says.
AppendWriter* faultingWriter(Fault fault) {
    switch (fault) {
    case Fault::WriterOverflow:
        return new AppendWriter(AppendWriter::Limits{},
                                [](const AppendPiece&) { return overflow(0) == 0; });
    case Fault::SecondAbort:
    case Fault::SecondSegv: {
        const int sig = fault == Fault::SecondAbort ? SIGABRT : SIGSEGV;
        return new AppendWriter(AppendWriter::Limits{}, [sig](const AppendPiece&) {
            while (!g_firstRaised) {
            }
            g_secondRaised = true;
            ::raise(sig);
            return true;
        });
    }
    default:
        return nullptr;
    }
}

[[noreturn]] void crash(Fault fault, int fd, AppendWriter* writer) {
    switch (fault) {
    case Fault::Segv:
        ::raise(SIGSEGV);
        break;
    case Fault::Abort:
        std::abort();
    case Fault::MainOverflow:
        overflow(0);
        break;
    case Fault::WriteInFlight:
    case Fault::SecondAbort:
    case Fault::SecondSegv: {
        // A write begun before the fault goes out before the zeros; one that would begin after
        // it does not go out at all. A second fault, on the writer's thread, comes while the
        // handler of the first waits for the write in flight, and ends nothing before the zeros.
        const bool second = fault != Fault::WriteInFlight;
        std::atomic<bool> inside{false};
        std::thread writes([&] {
            const fatalstop::FrameWrite inFlight;
            inside = true;
            while (inFlight.allowed() || (second && !g_secondRaised)) {
            }
            const fatalstop::FrameWrite late;
            if (late.allowed()) [[maybe_unused]]
                const ssize_t n = ::write(fd, "late", 4);
            [[maybe_unused]] const ssize_t n = ::write(fd, "move", 4);
        });
        while (!inside) {
        }
        if (second)
            writer->append(AppendPiece{});
        g_firstRaised = true;
        ::raise(SIGSEGV);
        writes.join();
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
    case Fault::WriterOverflow:
        writer->append(AppendPiece{});
        for (;;)
            ::pause();
    }
    ::_exit(3); // not reached: the fault ends the process
}

TEST(FatalStop, TheFrameGoesOutBeforeTheFaultEndsTheProcess) {
    const struct {
        const char* name;
        Fault fault;
        std::initializer_list<int> signals; // the process ends by one of them
    } rows[] = {
        {"SIGSEGV raised", Fault::Segv, {SIGSEGV}},
        {"abort()", Fault::Abort, {SIGABRT}},
        {"stack overflow of the main thread", Fault::MainOverflow, {SIGSEGV}},
        {"stack overflow of a prepared thread", Fault::ThreadOverflow, {SIGSEGV}},
        {"stack overflow of a writer thread started before the arming",
         Fault::WriterOverflow,
         {SIGSEGV}},
        {"a frame write in flight on another thread", Fault::WriteInFlight, {SIGSEGV}},
        {"a write in flight, then SIGABRT on a writer thread",
         Fault::SecondAbort,
         {SIGSEGV, SIGABRT}},
        {"a write in flight, then SIGSEGV on a writer thread", Fault::SecondSegv, {SIGSEGV}},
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
            // Started before the arming, as the log's writers are.
            AppendWriter* const writer = faultingWriter(row.fault);
            if (!fatalstop::arm(pipeFds[1], kFrame, sizeof kFrame - 1))
                ::_exit(2);
            crash(row.fault, pipeFds[1], writer); // the handler writes on its own duplicate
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
        EXPECT_NE(std::find(row.signals.begin(), row.signals.end(), WTERMSIG(status)),
                  row.signals.end())
            << "ended by signal " << WTERMSIG(status);
        const std::string zeros(kFrame, sizeof kFrame - 1);
        const bool inFlight = row.fault == Fault::WriteInFlight ||
                              row.fault == Fault::SecondAbort || row.fault == Fault::SecondSegv;
        EXPECT_EQ(got, inFlight ? "move" + zeros : zeros);
    }
}

} // namespace
