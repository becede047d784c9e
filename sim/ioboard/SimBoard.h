#pragma once

#include "sim/ioboard/Board.h"

#include "sim/device/Device.h"
#include "sim/device/Pty.h"
#include "zel/valdrimo3/serialio/FrameReader.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>

namespace sim::ioboard {

// A simulated IO board on a pseudo-terminal: the device thread reads request frames from the
// master side and answers each with one reply frame. Faults are injected through command().
// Thread contract as in sim/device/Device.h; every public method is thread-safe.
class SimBoard : public sim::Device {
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
    ~SimBoard() override;

    // Opens the pseudo-terminal, makes the by-id link and starts answering.
    bool start(const Options& options, QString* error);
    void stop();

    QString slavePath() const { return m_pty.slavePath(); }
    QString linkPath() const { return m_pty.linkPath(); }

    // A control command (see README.md); returns "ok", "ok <state>" or "error: <text>".
    QString command(const QString& line);

    QList<Frame> frames() const;
    // Waits until at least n frames have been received; false after timeoutMs.
    bool waitForFrames(int n, int timeoutMs) const;
    // Every log line, as it is written (called on the writing thread).
    void setLogCallback(std::function<void(const QString&)> cb);

    // Monotonic clock in microseconds, the time base of the log.
    static int64_t nowUsec() { return sim::nowUsec(); }

protected:
    void received(const QByteArray& bytes) override;
    QByteArray spoilCheck(const QByteArray& frame) const override;
    bool noiseMayHold(unsigned char byte) const override;
    void closed() override;

private:
    void answer(const QByteArray& body, int64_t now);
    // Sends one frame the board did not ask for: tag id with the payload.
    QString unasked(const QStringList& words);
    // Sends a reply frame through the split and the hold; the faults that applied go to faults.
    Sent sendReply(const QByteArray& frame, QStringList* faults);

    sim::Pty m_pty;
    Board m_board;
    // The host's request frames, read with the link's own frame reader (no repeat limit).
    zel::valdrimo3::serialio::FrameReader m_rx;
    QList<Frame> m_frames;
    int m_txCount = 0;

    // The board's own faults: one-shot faults apply to the next reply.
    bool m_rawHead = false;
    bool m_unknownTag = false;
    bool m_badLength = false;
    bool m_cut = false;
    bool m_split = false;   // the next reply goes out in two parts
    bool m_holding = false; // the rest of a split reply and every reply after it wait for release
    QByteArray m_held;
    int64_t m_slowUsec = 0;
};

} // namespace sim::ioboard
