/*
 * Holds the state shared by the simulated localisation sensors and drives their timing. Each
 * setter takes the lock and stores a value that the device thread reads. received() passes the
 * host's bytes to the protocol's heard() only while the sensor is not deaf and the host's line
 * runs at the sensor's speed. tick() paces reports at the set rate, counting each report actually
 * sent and waking waitForReports().
 */
#include "sim/nstar/Sensor.h"

namespace simnstar {

Sensor::Sensor(int fd, LineSpeed lineSpeed, unsigned int speed)
    : _lineSpeed(std::move(lineSpeed)), _speed(speed) {
    // The descriptor is not owned at first; setOwnsFd(true) makes hangUp() and the destructor
    // close it.
    setStream(fd, false);
}

Sensor::~Sensor() {
    stop();
}

unsigned int Sensor::speed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return _speed;
}

void Sensor::setSpeed(unsigned int speed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    _speed = speed;
}

void Sensor::setRate(double hz) {
    std::lock_guard<std::mutex> lock(m_mutex);
    _rateHz = hz;
}

void Sensor::setPosition(const Position& position) {
    std::lock_guard<std::mutex> lock(m_mutex);
    _position = position;
}

void Sensor::setDeaf(bool deaf) {
    std::lock_guard<std::mutex> lock(m_mutex);
    _deaf = deaf;
}

void Sensor::garbage(int count) {
    noise(count);
}

void Sensor::shortPackets(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    _shortPackets += count;
}

void Sensor::sendRaw(const QByteArray& bytes) {
    sendBytes(bytes);
}

void Sensor::setOwnsFd(bool owns) {
    setStreamOwned(owns);
}

std::uint64_t Sensor::reportsSent() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return _reports;
}

bool Sensor::waitForReports(std::uint64_t count, int timeoutMs) const {
    // The predicate reads _reports, which tick() raises before notify() wakes this wait.
    return waitFor([&] { return _reports >= count; }, timeoutMs);
}

// Takes no lock of its own: protocols call it from sendReport(), where the lock is already held.
bool Sensor::takeShortPacket() {
    if (_shortPackets > 0) {
        --_shortPackets;
        return true;
    }
    return false;
}

void Sensor::received(const QByteArray& bytes) {
    // The line speed is asked on every arrival, so the sensor hears again as soon as the host
    // switches back to the right speed.
    if (!_deaf && _lineSpeed() == _speed) {
        heard(bytes);
    }
}

std::int64_t Sensor::tick(std::int64_t now) {
    if (now < silentUntil()) {
        return silentUntil(); // no reports meanwhile; the next one comes when it ends
    }
    if (!reporting()) {
        return -1;
    }
    if (now < _nextReport) {
        return _nextReport;
    }
    if (sendReport()) {
        ++_reports;
        notify();
    }
    // A rate of 0 or less gives a period of 0, so a report falls due on every tick; at 20 Hz the
    // period is 0.05 s, so the next report is 50000 µs later.
    const double period = _rateHz > 0 ? 1.0 / _rateHz : 0.0;
    _nextReport = now + static_cast<std::int64_t>(period * 1e6);
    return _nextReport;
}

} // namespace simnstar
