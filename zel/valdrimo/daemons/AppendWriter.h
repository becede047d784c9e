#pragma once

#include <QByteArray>

#include <functional>
#include <memory>

namespace zel::valdrimo::daemons {

// One piece of bytes for the end of a file.
struct AppendPiece {
    QByteArray path;
    QByteArray bytes;
    qint64 moveAsideAbove = 0; // as openAppendFile's
    QByteArray header;         // written first when the file is new (empty once opened)
    bool removeFirst = false;  // the file is removed first (a new run's log); empty bytes then
                               // leave no file behind
    int fd = -1; // an open descriptor the bytes go to instead of the file at path (standard
                 // output sent to a file), left open
};

// Appends pieces to their files on a thread of its own, so that no thread that serves the robot
// ever waits on a disk: a file on a stalled filesystem (a frozen one, an SD card busy with its
// own housekeeping) holds up this thread only, and a thread blocked in the kernel there cannot
// hold up the program's end either.
//
// append() may be called from any thread and never waits for a file: it queues the piece, or,
// when the queue holds its limit of bytes or pieces already, drops it and returns false (the
// caller counts what it lost and tells of it in its next piece). Pieces reach their files in the
// order they were queued, each through the sink; the default sink opens the file with
// openAppendFile (a regular file only, moved aside above its limit) for every piece and closes it
// again, so a file rotated away between two pieces is begun anew.
//
// The queue, its lock and the thread's state live in a block that the thread shares: the
// destructor waits for the queue to drain for at most finalWaitMs, then leaves a thread still
// stuck in a file behind with that block, which nothing frees under it (not even the destruction
// of statics at the process's end).
class AppendWriter {
public:
    // Writes one piece; returns whether its file took the bytes. Called on the writer's thread.
    using Sink = std::function<bool(const AppendPiece&)>;

    struct Limits {
        qint64 bytes = 1024 * 1024; // queued bytes at most
        int pieces = 4096;          // queued pieces at most
        int finalWaitMs = 500;      // how long the destructor waits for the queue to drain
    };

    explicit AppendWriter(Limits limits);
    AppendWriter(Limits limits, Sink sink);
    AppendWriter() : AppendWriter(Limits{}) {}
    ~AppendWriter();

    AppendWriter(const AppendWriter&) = delete;
    AppendWriter& operator=(const AppendWriter&) = delete;

    // Queues the piece; false, and nothing queued, when the queue is full or the writer ends.
    bool append(AppendPiece piece);
    // Waits at most waitMs until every queued piece has been written (or given up); returns
    // whether the queue is empty and the thread idle.
    bool drain(int waitMs);

    // The process's writer, made on first use and never destroyed, so that a thread stuck in a
    // file frees nothing at the process's end; Log's destructor drains it for a short while. Its
    // thread does not go along with a fork: a daemon goes to the background (daemonize()) before
    // its first record, as Daemon does.
    static AppendWriter& process();

    // The default sink: opens, writes and closes the piece's file.
    static bool appendToFile(const AppendPiece& piece);

    // Whether the descriptor is a regular file or a block device (standard output sent to a
    // file): poll calls it ready at all times and a write waits for the disk, so its bytes go
    // through a writer like any file's.
    static bool onDisk(int fd);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    int m_finalWaitMs;
};

} // namespace zel::valdrimo::daemons
