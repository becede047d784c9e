#pragma once
// The servo arm's serial link: the reader thread (this class) owns the port and the framing
// (FrameReader), the writer thread (SerialWriteThread) sends what the owner posts.
//
// Threads
// - open(), close(), isOpen() and destruction belong to the owner's thread (the Qt main thread
//   in the daemon). The send operations may be called from any thread and return at once.
// - Signals are emitted on the reader thread (serialPortError from open() on the caller's);
//   receivers on the main thread get them queued, with copies of their arguments.
// - The reader alone reads the port. When the board falls silent (six empty reads in a row,
//   about 1.7 s) it gives the link up: it closes the port through the writer, under the
//   writer's port lock, so never under a write, emits serialPortError("Keep alive timeout") and
//   ends. The writer runs on until close(); what is posted meanwhile is dropped with a log line.
// - close() ends the reader, then the writer (both joined), then closes the port.

#include "zel/grappler/FrameReader.h"
#include "zel/grappler/HardwareInfo.h"
#include "zel/serialport/SerialPort.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>

namespace zel::grappler::serial {

class SerialWriteThread;

class SerialThread : public QThread {
    Q_OBJECT
public:
    explicit SerialThread(QObject* parent = nullptr);
    ~SerialThread() override;

    // Closes first, then opens path at 115200 baud with a 200 ms read time-out and starts both
    // threads. A port that cannot be opened emits serialPortError with the port's text (on
    // this thread) and returns false, no thread started.
    bool open(const QString& path);
    bool open();
    void close();
    bool isOpen();
    QString portName() const { return m_portName; }

    void sendGetInfo();
    void sendGetDetectedServos();
    void sendGetAllPositions();
    void sendGetAllAxesLimits();
    void sendToggleTorque();
    void sendEnablePower(int channel, bool enable);
    void sendResetDevice(bool enterBootloader);
    void setAutoUpdateEnabled(bool enable);
    void sendDynamixelCommand(const QByteArray& frame);
    // Nine positions and speeds in servo order, each cut to 16 bits; servos not found go out as
    // 0 and 0.
    void sendAllPositions(const zel::grappler::HardwareInfo& info);

    // Read time-out and empty reads the reader accepts before it gives the link up.
    static constexpr unsigned int readTimeoutMs = 200;
    static constexpr int maxEmptyReads = 5;

signals:
    void serialPortError(const QString& message);
    void statusReceived(int id, int error, const QByteArray& data);
    void enableMotors(bool enabled);
    void storePosition(const zel::grappler::HardwareInfo& info);
    void keepAliveReceived();
    void servosDetected(const zel::grappler::HardwareInfo& info);
    void allServoPositions(const zel::grappler::HardwareInfo& info);
    void allAxesLimits(const zel::grappler::HardwareInfo& info);
    void infoReceived(int major, int minor, int patch);
    void communicationReady();
    // What the link drops and goes on without: a frame of a wrong length, a failed write.
    void log(const QString& message, int level);

protected:
    void run() override;

private:
    void emitEvent(const ReaderEvent& event);

    std::atomic<bool> m_running{false};
    SerialWriteThread* m_writer;
    zel::serialport::SerialPort m_port;
    QString m_portName;
};

} // namespace zel::grappler::serial
