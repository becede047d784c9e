#pragma once
// The base of every simulated device: a byte stream served by one thread of its own, with the
// faults every device shares.
//
// The stream is a descriptor handed in (the master side of a pseudo-terminal, see Pty.h) or
// one client at a time on a loopback TCP port. What arrives goes to the device's received()
// hook; the device answers with sendFrame() and produces unsolicited, periodic output in its
// tick() hook. Output is queued and written by the thread as the reader takes it.
//
// Threads and the lock
// - start() starts the thread, stop() ends and joins it (start() may follow again). A derived
//   class calls stop() in its own destructor: the thread calls its hooks.
// - The thread alone reads, writes, accepts and closes the stream. It calls every hook but
//   written() with mutex() held; a device guards its own state with the same lock, and its
//   public methods, called from any thread, take it.
// - Hooks must not block, sleep or take the lock again. Under the lock they may call
//   sendFrame(), silentUntil(), badCheckOwed(), serving(), log() and notify(). A device's public
//   method may call sendFrame() under the lock too (the thread is woken to write it).
// - Every public method of Device is thread-safe. hangUp() waits until the thread has closed
//   the stream (so a caller sees the line gone when it returns).
//
// Faults (the shared control words, see sharedWord() and sim/README.md) apply at the boundary
// of a frame, that is to each whole frame the device hands to sendFrame():
// - noise / inject: bytes go out right before the next frame that is sent;
// - bad check: the next checked frames go through the device's spoilCheck() hook;
// - silence: nothing is sent for a while; frames sent meanwhile are lost;
// - trickle: what is sent goes out one byte at a time, a byte every so many milliseconds (a
//   device that holds its reader up without ever falling silent);
// - hang-up: the stream is closed for good, the closed() hook releases what belongs to it;
// - stopReading(): nothing more is read (a device that hangs without hanging up).
#include "sim/device/Log.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace sim {

// Monotonic clock (CLOCK_MONOTONIC, the clock of std::chrono::steady_clock) in microseconds:
// the time base of the logs and of every schedule here.
int64_t nowUsec();

class Device {
public:
    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Serves the descriptor (switched to non-blocking); closed at hang-up and destruction when
    // owned. Call before start().
    void setStream(int fd, bool owned);
    void setStreamOwned(bool owned);
    // Serves one client at a time on 127.0.0.1:port (0: a free port); false with the reason.
    // Call before start().
    bool listenTcp(unsigned short port, QString* error);
    unsigned short tcpPort() const;
    // Serves one client at a time on a Unix stream socket made at path (what is there is
    // replaced); false with the reason. The path stays until the owner removes it (a hang-up
    // closes the socket; the device's closed() hook removes the path). Call before start().
    bool listenUnix(const QString& path, QString* error);

    void start();
    void stop();

    // A shared control word (first word of words): applies it and returns true, setting error
    // when its arguments are unusable; false when it is no shared word.
    //   noise [n] | garbage [n]     n bytes of noise before the next frame (default 16)
    //   badcheck [n] | badsum [n]   the next n checked frames carry a wrong check (default 1)
    //   silence <ms>                nothing is sent for ms milliseconds
    //   trickle <ms>                one byte every ms milliseconds (0: at once again)
    //   hangup                      the stream is closed for good
    bool sharedWord(const QStringList& words, QString* error);

    // The faults of the shared words, for tests in one process.
    void noise(int count);
    void inject(const QByteArray& bytes); // sent as they are before the next frame
    void badChecks(int count);
    void silence(int ms);
    void trickle(int ms);
    void hangUp();
    bool hungUp() const;
    // The device stops reading its stream for good (the line stays up): what the program under
    // test writes piles up until the line takes no more. Not a shared word; a device offers it.
    void stopReading();
    // Queues bytes as they are, now, past every fault.
    void sendBytes(const QByteArray& bytes);

    // Waits until the predicate, checked under the lock (so it reads state directly and calls
    // no method that locks), holds; false after timeoutMs. Checked again whenever the thread
    // took input, a client came or went, the line was hung up, and at each notify().
    bool waitFor(const std::function<bool()>& done, int timeoutMs) const;

    // The event log (file, stdout or a callback), each line stamped with nowUsec().
    Log& log() { return m_log; }

protected:
    Device();

    // ---- hooks, on the device's thread
    // Bytes from the stream, as they came (lock held).
    virtual void received(const QByteArray& bytes) = 0;
    // Unsolicited output (lock held): called on every turn of the thread while the stream is
    // up and all earlier output has been written; sends what is due and returns when it wants
    // to be called next (nowUsec() time; -1: only when something else happens).
    virtual int64_t tick(int64_t now);
    // The frame with a wrong check (lock held). Default: the last byte's lowest bit turned.
    virtual QByteArray spoilCheck(const QByteArray& frame) const;
    // Whether noise may hold this byte (lock held): a device refuses its frame start bytes.
    virtual bool noiseMayHold(unsigned char byte) const;
    // A TCP client came or went (lock held).
    virtual void connected() {}
    virtual void disconnected() {}
    // The stream was closed by a hang-up (lock held): release what belongs to it.
    virtual void closed() {}
    // A frame sent with a tag was written whole at usec (called WITHOUT the lock).
    virtual void written(uint64_t tag, int64_t usec);

    // ---- for the device, lock held
    struct Sent {
        bool dropped = false; // silent, hung up or too much waiting: not sent
        bool badCheck = false;
        bool noise = false; // noise or injected bytes went before it
    };
    // One whole frame: the faults apply, then it is queued to go out delayUsec from now (a
    // later frame waits for it). checked: a bad check may apply. tag: written() reports it.
    Sent sendFrame(const QByteArray& frame, bool checked = true, int64_t delayUsec = 0,
                   uint64_t tag = 0);
    int64_t silentUntil() const { return m_silentUntil; }
    bool badCheckOwed() const { return m_badChecks > 0; }
    // The thread runs and the stream has not been hung up.
    bool serving() const { return m_running && !m_hangUpAsked && !m_hungUp; }
    void notify() { m_changed.notify_all(); }
    std::mutex& mutex() const { return m_mutex; }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;

private:
    struct Out {
        QByteArray bytes;
        int64_t due;
        uint64_t tag;
    };

    void run();
    void wake();
    void flush(std::unique_lock<std::mutex>& lock);
    void closeStream();
    void dropClient();
    QByteArray noiseBytes(int count) const;

    int m_fd = -1;
    bool m_owned = false;
    int m_listen = -1;
    unsigned short m_port = 0;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    bool m_running = false;
    bool m_hangUpAsked = false;
    bool m_hungUp = false;
    bool m_stopReading = false;

    std::deque<Out> m_out;
    int m_queued = 0;
    QByteArray m_prefix;
    int m_badChecks = 0;
    int64_t m_silentUntil = 0;
    int64_t m_trickleUsec = 0; // a byte every so long; 0: as fast as the stream takes them
    int64_t m_trickleNext = 0; // when the next byte may go
    Log m_log;
};

} // namespace sim
