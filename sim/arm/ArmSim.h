#pragma once
// A simulated servo arm board: the board side of the servo arm's USB serial protocol on a
// pseudo-terminal (or any descriptor), on the shared device base (sim::Device: thread, faults,
// log; see sim/README.md).
//
// It answers every request (GetInfo, GetDetectedServos, GetAllAxesLimits, GetAllPositions, the
// passthrough with a status packet), takes SetAllPositions, EnableAutoUpdate, EnablePower,
// ToggleTorque and ResetDevice, moves each found servo toward its target at its speed, sends a
// keep-alive every keepAliveMs and, while automatic updates are on, all positions every
// updateMs. Beside the shared faults it cuts or lengthens position reports, sends error and
// time-out reports, status packets and stored positions, and lets a servo jump.
//
// Log lines (sim::Log, monotonic microseconds first):
//   rx <id> <hex of the frame>      every frame received
//   rx-drop <hex>                   bytes that start no valid frame
//   tx <what>                       a report sent because of a control word or fault
//
// Every public method is thread-safe (the device's lock).

#include "sim/device/Device.h"
#include "sim/device/Pty.h"
#include "zel/grappler/HardwareInfo.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <array>
#include <cstdint>
#include <functional>

namespace simarm {

class Arm : public sim::Device {
public:
    struct Servo {
        bool found = false;
        double position = 2048; // steps
        int target = 2048;      // steps
        int speed = 0;          // raw speed of the last command (0: as fast as it goes)
        int cwLimit = 0;
        int ccwLimit = 4095;
    };
    struct Stats {
        std::array<int, 256> frames{}; // frames received, by message id
        int dropped = 0;               // bytes that started no valid frame
        bool autoUpdate = false;
        int torqueToggles = 0;
        std::array<int, 3> power{{-1, -1, -1}}; // last EnablePower per channel (-1: none)
        int resets = 0;
        int bootloaderResets = 0;
        QVector<quint16> lastPositions; // the last SetAllPositions, raw
        QVector<quint16> lastSpeeds;
    };
    // Called on the device's thread with its lock held for every frame received (usec:
    // sim::nowUsec() when it arrived). Must not block or call the Arm.
    using FrameHook = std::function<void(int id, const QByteArray& frame, int64_t usec)>;

    // Serves fd (owned when owned); or, with the default constructor, a pseudo-terminal of its
    // own opened with openPty().
    Arm(int fd, bool owned);
    Arm();
    ~Arm() override;

    // A pseudo-terminal of its own, with a symbolic link to it when link is not empty. Before
    // start().
    bool openPty(const QString& link, QString* error);
    QString slavePath() const { return m_pty.slavePath(); }

    // Which of the nine servos (servo order) answer the detection; all in the middle.
    void setFound(const QVector<bool>& found);
    void setLimits(int index, int cw, int ccw);
    void setVersion(int major, int minor, int patch);
    void setKeepAliveMs(int ms); // 0: none
    void setUpdateMs(int ms);
    void setFrameHook(FrameHook hook);

    // Faults and reports.
    void shortReports(int count); // next position reports one record short (length 43)
    void longReports(int count);  // next position reports five bytes long (length 53)
    // Next position reports over-long: a length byte of 70 (above any frame's 64) and 70 bytes.
    void oversizeReports(int count);
    void sendError(); // an Error report (id 3)
    void sendStatusTimeout(int channel);
    void sendStatus(int servoId, int error, const QByteArray& parameters);
    void sendStorePosition();
    // The servo stands at steps at once (a fast move), target included.
    void jump(int index, int steps);

    Stats stats() const;
    Servo servo(int index) const;
    bool waitForFrames(int id, int count, int timeoutMs) const;
    // Waits until every found servo stands within one step of its target.
    bool waitForTargets(int timeoutMs) const;

    // A control word of the simulator program (shared words included); the answer.
    QString command(const QString& line);

protected:
    void received(const QByteArray& bytes) override;
    int64_t tick(int64_t now) override;
    bool noiseMayHold(unsigned char byte) const override;
    void closed() override;

private:
    void handle(const QByteArray& frame, int64_t usec);
    void move(int64_t now);
    QByteArray positionsFrame();
    void sendReport(const QByteArray& frame, const QString& what);

    sim::Pty m_pty;
    std::array<Servo, zel::grappler::servoCount> m_servos;
    int m_major = 1, m_minor = 0, m_patch = 0;
    int64_t m_keepAliveUs = 500000;
    int64_t m_updateUs = 50000;
    int64_t m_nextKeepAlive = 0;
    int64_t m_nextUpdate = 0;
    int64_t m_lastMove = 0;
    int m_short = 0;
    int m_long = 0;
    int m_oversize = 0;
    Stats m_stats;
    QByteArray m_rx;
    FrameHook m_hook;
};

} // namespace simarm
