#pragma once
// The servo arm's writer thread: one pending frame per message kind, sent at a fixed pace.
//
// Threads and locks
// - The posting operations and sendDynamixelCommand may be called from any thread and return
//   at once: the writer holds a slot only to take its frame out, never while it writes or pauses.
// - Slot k holds the pending frame of message id k under its own mutex; a newer post of a kind
//   replaces a frame of that kind that has not gone out yet. The semaphore counts posts.
// - portMutex guards every use of the port that the writer and the reader share after opening:
//   each write, and closePort(), which the reader calls when it gives the link up. So the port
//   is never closed under a write; a write to a closed port, or one that fails, is dropped and
//   reported through log(). The writer takes a frame out of its slot and lets the slot go
//   before it writes, so no thread holds a slot mutex and portMutex together.
// - start() and stop() belong to the owner's thread (SerialThread::open / close). The port is
//   opened only while the thread is stopped.
//
// Pace: the thread waits for a post, then sends every pending frame in slot order, 20 ms apart,
// then pauses 50 ms before it looks again; so a frame leaves at the latest ~50 ms + 20 ms per
// frame of the pass it missed after it was posted, and bursts of one kind collapse to the latest
// frame. The pauses are kept against deadlines on the monotonic clock: a late wake-up delays the
// frame it wakes for, not every frame after it.

#include <QByteArray>
#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <QVector>

#include <atomic>

namespace zel::serialport {
class SerialPort;
}

namespace zel::grappler::serial {

struct MessageBuffer {
    QMutex mutex;
    QByteArray frame; // empty: nothing pending
};

class SerialWriteThread : public QThread {
    Q_OBJECT
public:
    SerialWriteThread(QObject* parent, zel::serialport::SerialPort* port);
    ~SerialWriteThread() override;

    void start();
    // Wakes the thread, lets it end and joins it.
    void stop();

    // Posting: the frame goes to its kind's slot.
    void sendAllPositions(const QByteArray& frame);
    void sendGetDetectedServos();
    void setAutoUpdateEnabled(bool enable);
    void sendGetAllPositions();
    void sendEnablePower(int channel, bool enable);
    void sendToggleTorque();
    void sendGetAllAxesLimits();
    void sendResetDevice(bool enterBootloader);
    void sendGetInfo();
    // A passthrough frame, written at once on the calling thread (not empty, while running).
    void sendDynamixelCommand(const QByteArray& frame);

    // Closes the port under portMutex (the reader, when it gives the link up).
    void closePort();
    // Whether the port is open, read under portMutex.
    bool portOpen();

    // The pause after each frame and after each pass, in milliseconds.
    static constexpr int framePauseMs = 20;
    static constexpr int passPauseMs = 50;

signals:
    // A frame that could not be written (level 0).
    void log(const QString& message, int level);

protected:
    void run() override;

private:
    void post(int slot, const QByteArray& frame);
    void write(const QByteArray& frame);

    QMutex portMutex;
    zel::serialport::SerialPort* port;
    std::atomic<bool> running;
    QVector<MessageBuffer*> slots_;
    QSemaphore semaphore;
};

} // namespace zel::grappler::serial
