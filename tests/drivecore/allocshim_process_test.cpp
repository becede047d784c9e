// drivecore with a library preloaded that counts the control thread's heap allocations and makes
// them fail: once drivecore runs, its control thread takes nothing from the heap, and whatever
// fails there, the robot drives, stops on time and ends as it does without the library.
#include "AllocCount.h"
#include "ControlLoop.h"
#include "Rig.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace drivecoretest {
namespace {

using Frame = sim::ioboard::SimBoard::Frame;

// The words the preloaded library shares with the test: a file of the sandbox, at kWordsPath in
// drivecore's view.
constexpr char kWordsPath[] = "/tmp/allocwatch";

class SharedWords {
public:
    // Made in the sandbox before drivecore starts.
    void make(const testkit::Sandbox& sandbox) {
        const std::string path = sandbox.tmp() + "/allocwatch";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::ftruncate(fd, sizeof(allocwatch::Words)), 0);
        void* p =
            ::mmap(nullptr, sizeof(allocwatch::Words), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        ASSERT_NE(p, MAP_FAILED) << std::strerror(errno);
        m_words = new (p) allocwatch::Words(kControlThreadName);
    }
    ~SharedWords() {
        if (m_words)
            ::munmap(m_words, sizeof(allocwatch::Words));
    }
    allocwatch::Words* operator->() { return m_words; }
    explicit operator bool() const { return m_words != nullptr; }

private:
    allocwatch::Words* m_words = nullptr;
};

// How drivecore runs with the library: preloaded, its words named.
testkit::ProcessOptions preloaded() {
    testkit::ProcessOptions options;
    options.env = {std::string("LD_PRELOAD=") + ALLOCSHIM_PATH,
                   std::string("ALLOCSHIM_WORDS=") + kWordsPath};
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's runtime wants to be first in the process; here the library is, so that its
    // malloc is the one the program calls (it passes the blocks on to the sanitizer's).
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                          ":verify_asan_link_order=0");
#endif
    return options;
}

TEST(DrivecoreAllocations, NoneOnTheControlThreadAndNoFailureThereLeavesAWheelTurning) {
    const struct {
        const char* name;
        int failEvery; // every nth allocation of the control thread fails; 0: counted only
    } cases[] = {
        {"counted only", 0},
        {"every 7th fails", 7},
        {"every 50th fails", 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RealTimeHarness harness;
        SharedWords words;
        RigOptions options("", {}, {}, false);
        options.process = preloaded();
        options.prepare = [&](const testkit::Sandbox& sandbox) {
            RealTimeHarness::resetOnFork();
            words.make(sandbox);
        };
        Rig rig(options);
        ASSERT_TRUE(words);
        ASSERT_GE(rig.waitForFrame(0, isTick, testkit::in(60)), 0) << rig.drivecore->output();

        // About a second of driving, then no further command: the watchdog's zero, on time.
        const int from = rig.frameCount();
        words->counting = c.failEvery == 0;
        words->every = c.failEvery;
        const int64_t lastCommand = rig.drive(0.3f, 0, 0, 1000);
        const int stop = rig.waitForFrame(
            from, [&](const Frame& f) { return f.usec > lastCommand && allStopped(f); },
            testkit::in(10));
        words->every = 0;
        words->counting = 0;

        EXPECT_GE(rig.waitForFrame(from, driving, testkit::in(0)), 0) << "the wheels turned";
        ASSERT_GE(stop, 0) << "no zero reached the board\n" << rig.drivecore->output();
        // One 20 ms tick after the 500 ms deadline, with room for the bus's delivery.
        EXPECT_LT(rig.board.frames().at(stop).usec - lastCommand, 700000);
        if (c.failEvery == 0)
            EXPECT_EQ(words->allocations, 0) << words->bytes << " bytes";
        else
            EXPECT_EQ(words->refused, 0) << "of " << words->tried << " allocations";

        EXPECT_FALSE(rig.drivecore->waitForExit(testkit::in(std::chrono::milliseconds(0))))
            << rig.drivecore->output();
        rig.drivecore->signal(SIGTERM);
        EXPECT_EQ(rig.drivecore->waitForExit(testkit::in(30)), 0) << rig.drivecore->output();
    }
}

} // namespace
} // namespace drivecoretest
