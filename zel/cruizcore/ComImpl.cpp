/*
 * Opens the serial line for one gyroscope model, configures it and runs a QThread that reads
 * packets and hands them to the owning Com's callbacks. Every open path ends in openWith: it
 * closes any earlier link, opens the port, sends the parameter command for R1071T, then calls
 * startThread, which waits up to 1000 ms on a semaphore that good() releases at the first valid
 * packet. run() hunts byte by byte through a packet::Reader until one packet checks out, then
 * reads whole packets of packet::length bytes. _running, _resetRequest and the semaphore are the
 * state shared between the caller's thread and the receive thread.
 */
#include "zel/cruizcore/ComImpl.h"

#include "zel/cruizcore/Com.h"
#include "zel/serialport/SerialPortException.h"

#include <QDir>
#include <QElapsedTimer>

namespace zel {
namespace cruizcore {

using zel::serialport::Port;
using zel::serialport::SerialPortException;

ComImpl::ComImpl(Com* com, Sensor_t sensor)
    : _com(com), _sensor(sensor), _searchText(QString::fromLatin1(Com::usbName)) {}

ComImpl::~ComImpl() {
    close();
}

void ComImpl::sendCommand(const QByteArray& command) {
    _serial.write(reinterpret_cast<const unsigned char*>(command.constData()),
                  static_cast<unsigned int>(command.size()));
}

bool ComImpl::open(const QString& device) {
    const std::string path = device.toUtf8().toStdString();
    // The lambda captures path by reference. openWith calls it before this function returns, so
    // the string is still alive. The 100 is the per-byte read time-out the receive loop relies on.
    return openWith([&] { _serial.open(path, packet::baudRate(_sensor), 100); });
}

bool ComImpl::open(Port port) {
    if (port != zel::serialport::NoPort) {
        return openWith([&] { _serial.open(port, packet::baudRate(_sensor), 100); });
    }
    // NoPort tries USB1 to USB7 in enum order, each through the single-port branch, so each failed
    // try is closed again before the next.
    for (int p = zel::serialport::USB1; p <= zel::serialport::USB7; ++p) {
        if (open(static_cast<Port>(p))) {
            return true;
        }
    }
    return false;
}

bool ComImpl::openWith(const std::function<void()>& openPort) {
    // Closing first joins any running thread, so a reopen never has two readers on one port.
    close();
    try {
        openPort();
        // Only R1071T is sent the parameter command here; run() sends it again after three bad
        // packets in a row.
        if (_sensor == R1071T) {
            sendCommand(packet::parameterCommand());
        }
    } catch (const SerialPortException& e) {
        _com->errorReport(e.what());
        close();
        return false;
    }
    return startThread();
}

bool ComImpl::openById(const QString& folder) {
    const QDir dir(folder);
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                      QDir::Name | QDir::IgnoreCase);
    for (const QString& name : names) {
        if (name.contains(_searchText, Qt::CaseSensitive)) {
            // Only the first matching name in case-insensitive name order is tried; if it fails,
            // false is returned without trying later matches.
            return open(dir.filePath(name));
        }
    }
    return false;
}

bool ComImpl::startThread() {
    // A permit left by a first packet that came after an earlier open had given up must not
    // make this open look successful.
    _firstPacket.tryAcquire(_firstPacket.available());
    // _running must be true before start(), because run() checks it on entry and would otherwise
    // leave at once; close() leaves it false.
    _running = true;
    start();
    // run() zeroes _goodPackets, so good() releases exactly one permit per run. If no good packet
    // arrives within 1000 ms, the open has failed.
    if (_firstPacket.tryAcquire(1, 1000)) {
        return true;
    }
    // close() joins the thread here, since the caller is not the receive thread, so no late
    // callback runs after false is returned.
    close();
    return false;
}

void ComImpl::close() {
    _running = false;
    // The thread finishes its cycle (reads time out after 100 ms per byte) before the port goes.
    if (QThread::currentThread() != this) {
        wait();
    }
    _serial.close();
}

void ComImpl::reset() {
    // A request made while no port is open is ignored.
    if (_serial.isOpen()) {
        _resetRequest = true;
    }
}

bool ComImpl::good(const unsigned char* data) {
    float rate = 0;
    float angle = 0;
    switch (packet::validate(_sensor, data, rate, angle)) {
    case packet::Check::HeaderError:
        _com->errorReport("Data header error");
        return false;
    case packet::Check::ChecksumError:
        _com->errorReport("Checksum mismatch error");
        return false;
    case packet::Check::Good:
        break;
    }
    // Only the first good packet of a run releases the semaphore. A first packet that arrives
    // after startThread has given up leaves a permit, which the next startThread drains.
    if (++_goodPackets == 1) {
        _firstPacket.release();
    }
    _com->dataReceivedEvent(rate, angle);
    return true;
}

void ComImpl::run() {
    unsigned char buffer[packet::maxLength] = {};
    _goodPackets = 0;
    QElapsedTimer sinceGood;
    sinceGood.start();
    bool synced = false;
    packet::Reader reader(_sensor);
    QByteArray found;
    int badPackets = 0;
    const int n = packet::length(_sensor);

    while (_running) {
        // Three bad packets in a row (counter above 2) resend the configuration; any good packet
        // zeroes the counter.
        if (badPackets > 2) {
            // Flush first: flushing after the write would discard the command itself while it
            // still waits in the output queue.
            _serial.flush();
            if (_sensor == R1071T) {
                sendCommand(packet::parameterCommand());
            }
            badPackets = 0;
        }
        // exchange(false) reads and clears the request in one step, so a reset() that lands after
        // it is sent on the next cycle instead of being lost.
        if (_resetRequest.exchange(false)) {
            sendCommand(packet::resetCommand());
        }
        // While unsynced, one byte is read at a time and fed to the reader until it yields a whole
        // packet that starts with two header bytes.
        if (!synced) {
            unsigned char byte = 0;
            const int got = _serial.read(&byte, 1);
            if (got == 1) {
                reader.append(reinterpret_cast<const char*>(&byte), 1);
                if (reader.next(found) == packet::Reader::Result::Packet) {
                    if (good(reinterpret_cast<const unsigned char*>(found.constData()))) {
                        badPackets = 0;
                        sinceGood.restart();
                        synced = true;
                    } else {
                        _com->errorReport("CruizCore: Error parsing data");
                        ++badPackets;
                    }
                }
            } else if (got < 0) {
                msleep(10); // a line that fails at once must not spin until the time-out
            }
        } else {
            // While synced, a whole packet is read per call. A short read, such as a time-out,
            // drops sync, and the reader is emptied so the next hunt starts fresh.
            const int got = _serial.read(buffer, static_cast<unsigned int>(n));
            if (got != n) {
                _com->errorReport("CruizCore: lost synchronization");
                synced = false;
            } else if (good(buffer)) {
                badPackets = 0;
                sinceGood.restart();
            } else {
                _com->errorReport("CruizCore: Error parsing data");
                _com->errorReport("CruizCore: lost synchronization");
                ++badPackets;
                synced = false;
            }
            reader.clear();
        }
        // Checked on every cycle, also while hunting. If bytes keep arriving but none forms a good
        // packet for over 1000 ms since the run began or since the last good packet, the thread
        // ends.
        if (sinceGood.elapsed() > 1000) {
            _com->errorReport("Could not read vaild data package for mor than 1000ms.");
            _running = false;
            break;
        }
    }
    // Reached both after the time-out and after close(); stopped() runs on this receive thread.
    _com->errorReport("CruizCore receive thread stopped");
    _com->stopped();
}

} // namespace cruizcore
} // namespace zel
