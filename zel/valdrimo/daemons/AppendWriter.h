#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace zel::valdrimo::daemons {

// One record (or one piece of a data file) for a file or a descriptor. A piece is written whole
// or not at all: a write that fails half-way into a regular file is cut back off it.
struct AppendPiece {
    QByteArray path;
    QByteArray bytes;
    qint64 moveAsideAbove = 0; // as openAppendFile's
    QByteArray header;         // written first when the file is new (empty once opened)
    bool removeFirst = false;  // the file is removed first (a new run's log); empty bytes then
                               // leave no file behind
    int fd = -1; // an open descriptor the bytes go to instead of the file at path (standard
                 // output, also when sent to a file), left open
    // Bytes written to leadFd before the rest, as part of the same record: a log record's prefix
    // goes to standard error and its message to standard output.
    QByteArray lead;
    int leadFd = -1;
    // Records the stream dropped before this one; its writer tells of them first (set by
    // append()).
    qint64 droppedBefore = 0;
};

// The one way out for every byte a program writes outside its sockets: log file, console, data
// files and echoes. Each stream is an AppendWriter with a room of its own (a queue bounded in
// bytes and pieces) and a thread of its own, so that a flood of one takes nothing from another
// and no thread that serves the robot ever waits on a disk or a reader: a file on a stalled
// filesystem (a frozen one, an SD card busy with its own housekeeping) or a pipe nobody reads
// holds up that stream's thread only.
//
// append() may be called from any thread and never waits (but for a tool's output, see
// Limits::waitForReader): it queues the piece, or, when the room is full, drops it and counts it.
// A record larger than the room takes the whole room: it is queued unless another such record
// waits, is written whole when the writer gets to it, and the room counts as full until then (so
// a stream holds at most its room and one record larger than it). A write that fails (ENOSPC, EIO,
// a read-only filesystem) is counted as dropped too. The stream tells of what it dropped in one
// notice, "<time> | <n> log records dropped", written with the next record the destination takes,
// whole or not at all, so an outage of many records gets one notice with its count (for a data
// file, whose layout a notice would break, the caller is told instead: takeUntold()). Pieces reach
// their destination in the order they were queued, each through the sink; the default sink
// (appendToFile) opens the file with openAppendFile (a regular file only, moved aside above its
// limit) for every piece and closes it again, so a file rotated away between two pieces is begun
// anew.
//
// Each writer thread has an alternate signal stack of its own (ThreadSignalStack), so that a
// program's handler of a fatal signal runs on it even after the thread overflowed its stack.
//
// The end (finishAll(), run by Log's destructor and at exit()) writes everything queued while the
// destinations keep taking bytes, however long that takes; a stream that takes no byte for
// quietMs is given up, so the end never waits longer than that after the last progress. A thread
// given up is left behind with its block, which nothing frees under it (not even the destruction
// of statics).
//
// Fork: the queue, its lock and the thread live in a block registered process-wide. daemonize()
// ends the writer threads at an idle moment first (beforeFork), so none holds a lock of the
// process while it forks; a fork takes every block's lock, so the child finds them consistent.
// The child has no writer thread, and the first call on a writer there starts one anew, which
// writes what was queued (a daemon that goes to the background keeps the records queued before
// the fork).
class AppendWriter {
public:
    // Writes one piece; returns whether its destination took the bytes. Called on the writer's
    // thread.
    using Sink = std::function<bool(const AppendPiece&)>;

    struct Limits {
        qint64 bytes = 1024 * 1024; // queued bytes at most
        int pieces = 4096;          // queued pieces at most
        int finalWaitMs = 500;      // how long the end waits for a stream that takes no byte
        bool notice = true;         // drops are told in the stream itself (not in a data file's)
        // A tool's output, what its user asked for: append() waits for room rather than drop,
        // and the end waits for the reader as long as it lives. Only a reader that has gone (EPIPE)
        // or a signal (cancelWaits) ends the waiting; from then on the stream drops as any other.
        bool waitForReader = false;
    };

    // The streams every program has, each made on first use and never destroyed. A program
    // makes the streams of its own files (a data file, an echo) itself, as AppendWriters with
    // limits of their own that it never destroys either.
    enum class Stream {
        LogFile, // the logger's file
        Console, // standard output and error: the logger's console, the programs' own texts
    };

    explicit AppendWriter(Limits limits);
    AppendWriter(Limits limits, Sink sink);
    AppendWriter() : AppendWriter(Limits{}) {}
    // Waits for the queue as finish() does, then leaves a thread that is still stuck behind.
    ~AppendWriter();

    AppendWriter(const AppendWriter&) = delete;
    AppendWriter& operator=(const AppendWriter&) = delete;

    // Queues the piece; false, and the record counted as dropped, when the room is full or the
    // stream was given up.
    bool append(AppendPiece piece);
    // Counts records lost before they reached the stream (told as its own drops).
    void countDropped(qint64 records);
    // Waits at most waitMs until every queued piece has been written (or given up); returns
    // whether the queue is empty and the thread idle.
    bool drain(int waitMs);
    // Records dropped and not told in a notice since the last call (streams without notices).
    qint64 takeUntold();

    // Writes what every stream of the process holds while it takes bytes; gives up a stream that
    // takes none for quietMs (each stream's finalWaitMs when -1). Returns whether all is out.
    static bool finishAll(int quietMs = -1);

    // Ends every writer thread at an idle moment (waiting at most waitMs for each), so that
    // none holds a lock of the process (the allocator's among them) while it forks; the first
    // use of a stream starts its thread again, in the parent or the child. daemonize() calls it.
    static void beforeFork(int waitMs = 500);

    // Ends every wait for a tool's reader (see Limits::waitForReader); safe in a signal handler,
    // where the signal bridge calls it, so that a signal still ends a tool whose reader stalls.
    static void cancelWaits();

    // The console stream made a tool's: its writes wait for their reader instead of dropping.
    // A tool calls it first thing in main.
    static AppendWriter& toolConsole();

    // The process's log file stream (Stream::LogFile).
    static AppendWriter& process();
    static AppendWriter& stream(Stream which);

    // The default sink: opens, writes and closes the piece's file, or writes to its descriptors.
    static bool appendToFile(const AppendPiece& piece);

    // "<time> | <n> log records dropped" laid out as the record it comes before: on a line of its
    // own whether records begin or end their line.
    static QByteArray droppedNotice(qint64 records, const QByteArray& next);

    struct Shared;

private:
    // The blocks of the writers that exist now.
    static std::vector<std::shared_ptr<Shared>> liveWriters();

    std::shared_ptr<Shared> m_shared;
};

// Text of the program's own on fd (STDOUT_FILENO or STDERR_FILENO): a usage text, a start-up
// line, a tool's printed output; not a record. It goes by the console stream, in order with the
// records, and like them never waits in a daemon (a tool's console waits for its reader).
// Returns whether it was queued.
bool printConsole(int fd, const QByteArray& bytes);

// A text the user asked for on the command line: a usage or version text, also the usage that a
// bad option brings. It goes by the console stream as printConsole's, and the stream waits for
// its reader from then on as a tool's does (AppendWriter::toolConsole()), so the program's end
// waits for a console that takes no bytes for now (a paused terminal, a frozen disk) rather than
// drop the text; a reader that has gone or a signal ends the wait. A program prints it on its way
// out. Returns whether it was queued.
bool printAsked(int fd, const QByteArray& bytes);

// Appends a piece of a data file (a charger log, a dump) to the program's stream for it, one
// without notices (Limits::notice false), whose layout a notice would break. Returns the records
// that stream dropped (its room full, a write failed) and that are to be told now, once the file
// has taken a piece again: the caller tells them in its log (droppedDataText); 0 when there is
// nothing to tell.
qint64 appendData(AppendWriter& stream, AppendPiece piece);
// "<file>: <n> log records dropped", the record that tells of a data file's drops.
QString droppedDataText(const QByteArray& path, qint64 records);

} // namespace zel::valdrimo::daemons
