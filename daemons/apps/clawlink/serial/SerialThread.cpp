/*
 * Runs the reader loop, which feeds the port byte by byte into a FrameReader and turns each
 * finished event into one signal, and passes every send call to the writer thread it creates over
 * the same m_port. open() starts both threads; close() stops the reader, then the writer, and only
 * then closes the port, so neither thread touches a closed port through a normal stop.
 */
#include "daemons/apps/clawlink/serial/SerialThread.h"

#include "daemons/apps/clawlink/serial/SerialWriteThread.h"
#include "zel/grappler/USBProtocol.h"

namespace zel::grappler::serial {

SerialThread::SerialThread(QObject* parent) : QThread(parent) {
    // The static local registers HardwareInfo once per process, so it can travel as an argument of
    // queued signals.
    static const int registered =
        qRegisterMetaType<zel::grappler::HardwareInfo>("zel::grappler::HardwareInfo");
    Q_UNUSED(registered);
    m_writer = new SerialWriteThread(this, &m_port);
    // The writer's log lines are re-emitted as this object's log on the writer's thread, without a
    // queue through this object's thread.
    connect(m_writer, &SerialWriteThread::log, this, &SerialThread::log, Qt::DirectConnection);
}

SerialThread::~SerialThread() {
    close();
}

bool SerialThread::open(const QString& path) {
    // Closing first means a second open never leaves an earlier reader or writer running;
    // m_portName is set even when the open below fails.
    close();
    m_portName = path;
    try {
        m_port.open(path.toStdString(), 115200, readTimeoutMs);
    } catch (const zel::serialport::SerialPortException& e) {
        emit serialPortError(QString::fromLocal8Bit(e.what()));
        return false;
    }
    // m_running must be true before the thread starts, or run() would leave its loop at once.
    m_running = true;
    QThread::start(QThread::TimeCriticalPriority);
    m_writer->start();
    return true;
}

bool SerialThread::open() {
    return open(QStringLiteral("/dev/ttyACM0"));
}

void SerialThread::close() {
    m_portName.clear();
    m_running = false;
    // The reader is joined before the writer stops, so a keep-alive time-out cannot call closePort
    // once the writer is gone; wait() returns at once if the reader never started.
    wait();
    m_writer->stop();
    m_port.close();
}

bool SerialThread::isOpen() {
    // The reader may close the port meanwhile; it does so under the writer's port lock.
    return m_writer->portOpen();
}

void SerialThread::sendGetInfo() {
    m_writer->sendGetInfo();
}

void SerialThread::sendGetDetectedServos() {
    m_writer->sendGetDetectedServos();
}

void SerialThread::sendGetAllPositions() {
    m_writer->sendGetAllPositions();
}

void SerialThread::sendGetAllAxesLimits() {
    m_writer->sendGetAllAxesLimits();
}

void SerialThread::sendToggleTorque() {
    m_writer->sendToggleTorque();
}

void SerialThread::sendEnablePower(int channel, bool enable) {
    m_writer->sendEnablePower(channel, enable);
}

void SerialThread::sendResetDevice(bool enterBootloader) {
    m_writer->sendResetDevice(enterBootloader);
}

void SerialThread::setAutoUpdateEnabled(bool enable) {
    m_writer->setAutoUpdateEnabled(enable);
}

void SerialThread::sendDynamixelCommand(const QByteArray& frame) {
    m_writer->sendDynamixelCommand(frame);
}

void SerialThread::sendAllPositions(const zel::grappler::HardwareInfo& info) {
    // Both vectors start as servoCount zeros; entries of info past servoCount are ignored and a
    // shorter info leaves the rest at 0.
    QVector<quint16> positions(servoCount, 0);
    QVector<quint16> speeds(servoCount, 0);
    for (int i = 0; i < servoCount && i < info.servos.size(); ++i) {
        if (info.servos[i].found) {
            positions[i] = static_cast<quint16>(info.servos[i].position);
            speeds[i] = static_cast<quint16>(info.servos[i].speed);
        }
    }
    m_writer->sendAllPositions(USBProtocol::encodeSetAllPositions(positions, speeds));
}

void SerialThread::run() {
    FrameReader reader;
    // Each run starts with empty framing, so bytes left from an earlier link are not joined to new
    // ones.
    reader.reset();
    ReaderEvent event;
    int emptyReads = 0;
    while (m_running) {
        unsigned char byte = 0;
        // A read that times out or fails counts as empty; the sixth in a row (emptyReads 6 > 5)
        // gives the link up, and each counted one waits 100 ms more.
        if (m_port.read(&byte, 1) <= 0) {
            if (++emptyReads > maxEmptyReads) {
                m_writer->closePort();
                emit serialPortError(QStringLiteral("Keep alive timeout"));
                return;
            }
            QThread::msleep(100);
            continue;
        }
        // Any byte, even one that completes no frame, restarts the silence count.
        emptyReads = 0;
        reader.append(reinterpret_cast<const char*>(&byte), 1);
        // One byte may complete more than one event, so every ready event is emitted before the
        // next read.
        while (reader.next(event) == FrameReader::Result::Event) {
            emitEvent(event);
        }
    }
}

void SerialThread::emitEvent(const ReaderEvent& event) {
    switch (event.kind) {
    case ReaderEvent::CommunicationReady:
        emit communicationReady();
        break;
    case ReaderEvent::KeepAlive:
        emit keepAliveReceived();
        break;
    case ReaderEvent::Error:
        emit serialPortError(event.text);
        break;
    case ReaderEvent::Dropped:
        // Dropped frames are logged at level 0 and the loop goes on.
        emit log(event.text, 0);
        break;
    case ReaderEvent::Status:
        emit statusReceived(event.servoId, event.error, event.data);
        break;
    case ReaderEvent::EnableMotors:
        emit enableMotors(event.flag);
        break;
    case ReaderEvent::StorePosition:
        emit storePosition(event.info);
        break;
    case ReaderEvent::AllServoPositions:
        emit allServoPositions(event.info);
        break;
    case ReaderEvent::ServosDetected:
        emit servosDetected(event.info);
        break;
    case ReaderEvent::AllAxesLimits:
        emit allAxesLimits(event.info);
        break;
    case ReaderEvent::Info:
        emit infoReceived(event.major, event.minor, event.patch);
        break;
    }
}

} // namespace zel::grappler::serial
