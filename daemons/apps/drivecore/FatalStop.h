#pragma once

#include <csignal>
#include <cstddef>

// drivecore's last act on a fatal signal: the board has no watchdog of its own and keeps its last
// set-points for as long as nobody writes others, so a drivecore that crashes while the wheels
// turn would leave them turning until the next one starts. On SIGSEGV, SIGBUS, SIGFPE, SIGILL or
// SIGABRT the handler writes a frame that sets every motor to 0, made before, with one write() on
// a descriptor of its own (nothing that allocates, locks or touches the link's objects, which the
// fault may have broken), then ends the process with the signal's default action, so that the
// crash is still a crash with its core. A board that does not take the bytes at once does not get
// them: the write never waits. SIGKILL cannot be caught; the next drivecore's start-up zeros
// cover it.
//
// Faults that come together (a second one on another thread while the first handler waits for a
// frame in flight, or one that the first brings about) write the frame once, and none ends the
// process before it: every fatal signal keeps the handler until the frame is out, and a handler
// that finds the frame being written by another waits for it (at most kEndWaitNs) before its
// signal takes its default action. A second fatal signal sent to the thread whose handler runs
// waits, blocked, until that handler ends the process.
//
// Threads: arm() on the main thread before other threads start. The handler runs on whichever
// thread the signal hits, on a stack of its own where the thread has one (a thread that overflowed
// its stack has no room left to run it): arm() gives the main thread one, and every other thread
// of drivecore has one from its start: the control thread takes one with prepareThread(), the
// output streams' writers take their own (AppendWriter.h), also those started before arm(). A
// thread that blocks signals leaves the fatal ones unblocked (allowFatalSignals), or a fault on it
// would end the process without the handler.
namespace fatalstop {

// The signals the handler is installed for.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Keeps a duplicate of fd (the board's port, so that the number stays the board's whatever the
// link does with its own) and a copy of the frame, then installs the handler. At most kMaxFrame
// bytes. False, with nothing installed, when either cannot be kept. Once a program.
constexpr std::size_t kMaxFrame = 64;
bool arm(int fd, const char* frame, std::size_t size);

// Removes the fatal signals from a thread's signal mask being made.
void allowFatalSignals(sigset_t* mask);

// One write of frames that may move the wheels, on any thread: open one around it and write only
// while allowed(). Once the handler has begun, no new write goes out, and the handler waits for
// one in flight (at most kWriteWait, and never for its own thread's) before it writes the zeros:
// a frame whose write began just before the fault would otherwise reach the board after them,
// and stand until the next drivecore. Allocates nothing and takes no lock.
class FrameWrite {
public:
    FrameWrite() noexcept;
    ~FrameWrite() noexcept;
    FrameWrite(const FrameWrite&) = delete;
    FrameWrite& operator=(const FrameWrite&) = delete;
    bool allowed() const noexcept;
};
// How long the handler waits for a write in flight: far longer than a frame's write takes, far
// shorter than the set-point lifetime.
constexpr long kWriteWaitNs = 50'000'000;
// How long a handler that comes second waits for the first one's frame: its wait for the write
// in flight, and as long again for the write of the frame itself, which never waits.
constexpr long kEndWaitNs = 2 * kWriteWaitNs;

// Gives the calling thread a signal stack of its own, so that the handler runs even after a stack
// overflow; false if none could be had (the handler then runs on the thread's stack). Once a
// thread, before it runs; the stack is the thread's until it ends.
bool prepareThread();

} // namespace fatalstop
