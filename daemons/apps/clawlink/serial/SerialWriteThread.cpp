#include "daemons/apps/clawlink/serial/SerialWriteThread.h"

#include "zel/grappler/USBProtocol.h"
#include "zel/serialport/SerialPort.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace zel::grappler::serial {

namespace {
constexpr int slotCount = 11;

QByteArray fixed(const char* frame, int size) {
    return QByteArray(frame, size);
}
} // namespace

SerialWriteThread::SerialWriteThread(QObject* parent, zel::serialport::SerialPort* port_)
    : QThread(parent), port(port_), running(true) {
    for (int i = 0; i < slotCount; ++i) {
        slots_.append(new MessageBuffer);
    }
}

SerialWriteThread::~SerialWriteThread() {
    stop();
    qDeleteAll(slots_);
}

void SerialWriteThread::start() {
    running = true;
    QThread::start(QThread::TimeCriticalPriority);
}

void SerialWriteThread::stop() {
    running = false;
    semaphore.release();
    wait();
}

void SerialWriteThread::post(int slot, const QByteArray& frame) {
    QMutexLocker lock(&slots_[slot]->mutex);
    slots_[slot]->frame = frame;
    semaphore.release();
}

void SerialWriteThread::sendAllPositions(const QByteArray& frame) {
    post(id::SetAllPositions, frame);
}

void SerialWriteThread::sendGetDetectedServos() {
    post(id::GetDetectedServos,
         fixed(USBProtocol::getDetectedServosMessage, USBProtocol::getDetectedServosMessageSize));
}

void SerialWriteThread::setAutoUpdateEnabled(bool enable) {
    post(id::EnableAutoUpdate, USBProtocol::encodeEnableAutoUpdate(enable));
}

void SerialWriteThread::sendGetAllPositions() {
    post(id::GetAllPositions,
         fixed(USBProtocol::getAllPositionsMessage, USBProtocol::getAllPositionsMessageSize));
}

void SerialWriteThread::sendEnablePower(int channel, bool enable) {
    post(id::EnablePower, USBProtocol::encodeEnablePower(channel, enable));
}

void SerialWriteThread::sendToggleTorque() {
    post(id::ToggleTorque,
         fixed(USBProtocol::getToggleTorqueMessage, USBProtocol::getToggleTorqueMessageSize));
}

void SerialWriteThread::sendGetAllAxesLimits() {
    post(id::GetAllAxesLimits,
         fixed(USBProtocol::getAllAxesLimitsMessage, USBProtocol::getAllAxesLimitsMessageSize));
}

void SerialWriteThread::sendResetDevice(bool enterBootloader) {
    post(id::ResetDevice,
         enterBootloader
             ? fixed(USBProtocol::resetDeviceEnterBootloaderMessage,
                     USBProtocol::resetDeviceEnterBootloaderMessageSize)
             : fixed(USBProtocol::resetDeviceMessage, USBProtocol::resetDeviceMessageSize));
}

void SerialWriteThread::sendGetInfo() {
    post(id::GetInfo, fixed(USBProtocol::getInfoMessage, USBProtocol::getInfoMessageSize));
}

void SerialWriteThread::sendDynamixelCommand(const QByteArray& frame) {
    if (running && !frame.isEmpty()) {
        write(frame);
    }
}

void SerialWriteThread::closePort() {
    QMutexLocker lock(&portMutex);
    port->close();
}

bool SerialWriteThread::portOpen() {
    QMutexLocker lock(&portMutex);
    return port->isOpen();
}

// Under portMutex: a closed port or a failed or short write drops the frame with a log line.
void SerialWriteThread::write(const QByteArray& frame) {
    QMutexLocker lock(&portMutex);
    const int written = port->isOpen()
                            ? port->write(reinterpret_cast<const unsigned char*>(frame.constData()),
                                          static_cast<unsigned>(frame.size()))
                            : -1;
    if (written != frame.size()) {
        emit log(QStringLiteral("Writing message %1 (%2 bytes) failed%3")
                     .arg(static_cast<quint8>(frame[1]))
                     .arg(frame.size())
                     .arg(port->isOpen() ? QString() : QStringLiteral(": port closed")),
                 0);
    }
}

void SerialWriteThread::run() {
    using Clock = std::chrono::steady_clock;
    setAutoUpdateEnabled(false);
    // When the next frame may go out. The pauses run from this deadline, not from the moment the
    // thread woke, so a late wake-up does not push every later frame back.
    Clock::time_point next = Clock::now();
    while (running) {
        semaphore.acquire(std::max(semaphore.available(), 1));
        if (!running) {
            return;
        }
        // The pass begins once the pause after the last one is over, with what is posted by then.
        std::this_thread::sleep_until(next);
        for (MessageBuffer* slot : slots_) {
            {
                QMutexLocker lock(&slot->mutex);
                if (slot->frame.isEmpty()) {
                    continue;
                }
            }
            // The pause comes before the frame is taken, so a post made during it still goes
            // out now, as the newest frame of its kind.
            std::this_thread::sleep_until(next);
            QByteArray frame;
            {
                // Only the hand-over holds the slot: a post never waits for a write or a pause.
                QMutexLocker lock(&slot->mutex);
                frame.swap(slot->frame);
            }
            write(frame);
            next = std::max(next, Clock::now()) + std::chrono::milliseconds(framePauseMs);
        }
        next += std::chrono::milliseconds(passPauseMs);
    }
}

} // namespace zel::grappler::serial
