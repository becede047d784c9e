#pragma once

#include "Board.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace sim::ioboard {

// A simulated IO board on a pseudo-terminal: a thread reads request frames from the master
// side and answers each with one reply frame. Faults are injected through command().
class SimBoard {
public:
    struct Options {
        // Folder in which the by-id link to the slave side is made; empty: none.
        QString byIdFolder;
        QString serial = QStringLiteral("SIM0001");
        // Where the log lines go besides the log callback; empty: nowhere.
        QString logPath;
    };

    // One received request frame.
    struct Frame {
        int64_t usec;
        QByteArray body;
        QString summary;
    };

    SimBoard();
    ~SimBoard();
    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;

    // Opens the pseudo-terminal, makes the by-id link and starts answering.
    bool start(const Options& options, QString* error);
    void stop();

    QString slavePath() const { return m_slavePath; }
    QString linkPath() const { return m_linkPath; }

    // A control command (see main.cpp); returns "ok", "ok <state>" or "error: <text>".
    QString command(const QString& line);

    QList<Frame> frames() const;
    // Waits until at least n frames have been received; false after timeoutMs.
    bool waitForFrames(int n, int timeoutMs) const;
    // Every log line, as it is written (called on the board's thread).
    void setLogCallback(std::function<void(const QString&)> cb);

    // Monotonic clock in microseconds, the time base of the log.
    static int64_t nowUsec();

private:
    struct Pending {
        int64_t due;
        QByteArray bytes;
    };

    void run();
    void received(const QByteArray& bytes);
    void answer(const QByteArray& body, int64_t now);
    void send(const QByteArray& bytes);
    void log(const QString& text);
    void hangupLocked();

    Options m_options;
    QString m_slavePath;
    QString m_linkPath;
    int m_master = -1;
    int m_slave = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    bool m_running = false;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_frameAdded;
    Board m_board;
    QByteArray m_rx;
    std::deque<Pending> m_pending;
    QList<Frame> m_frames;
    int m_txCount = 0;
    std::function<void(const QString&)> m_logCb;
    FILE* m_logFile = nullptr;

    // Fault injection: one-shot faults apply to the next reply.
    int m_noise = 0;
    bool m_badSum = false;
    bool m_rawHead = false;
    bool m_unknownTag = false;
    bool m_badLength = false;
    bool m_cut = false;
    int64_t m_silentUntil = 0;
    int64_t m_slowUsec = 0;
    bool m_hungUp = false;
};

} // namespace sim::ioboard
