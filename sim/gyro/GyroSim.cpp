/*
 * Builds packets for two gyroscope models and runs a simulated sensor on sim::Device. The device
 * thread calls tick() to decide when a packet is due; tick() encodes one from the current motion
 * and passes it to sendFrame(), and written() later counts it and calls the hook. received()
 * parses the "$...*XX" commands coming back, and a "MIA," command lets a sensor that waits for it
 * begin streaming. The public setters and fault calls take m_mutex and change the state that
 * tick() reads.
 */
#include "sim/gyro/GyroSim.h"

#include <cctype>
#include <cmath>

namespace simgyro {

using Clock = std::chrono::steady_clock;
namespace packet = zel::cruizcore::packet;

namespace {
// Little-endian: 0x1234 is stored as 0x34 at offset, then 0x12 at offset + 1.
void putInt16(QByteArray& p, int offset, std::uint16_t v) {
    p[offset] = static_cast<char>(v & 0xFF);
    p[offset + 1] = static_cast<char>(v >> 8);
}

// Example: 12.345 deg gives round(-1234.5) = -1235, and 400 deg gives -40000, which is clamped to
// -32768.
std::int16_t toRaw(double deg) {
    // Sign turned, hundredths of a degree, kept within the sensor's 16 bits.
    double raw = std::round(-deg * 100.0);
    if (raw > 32767.0) {
        raw = 32767.0;
    } else if (raw < -32768.0) {
        raw = -32768.0;
    }
    return static_cast<std::int16_t>(raw);
}
} // namespace

// The header byte appears twice. R1071T: rate at 2, angle at 4, check word at 6. Other model:
// filler in bytes 2..24, angle at 7 and rate at 13 written over that filler, one check byte at 25.
QByteArray encodePacket(Sensor sensor, std::int16_t rawRate, std::int16_t rawAngle, bool badCheck,
                        bool badHeader) {
    const unsigned char h = packet::header(sensor);
    QByteArray p(packet::length(sensor), '\0');
    p[0] = static_cast<char>(h);
    p[1] = static_cast<char>(h);
    const auto rateWord = static_cast<std::uint16_t>(rawRate);
    const auto angleWord = static_cast<std::uint16_t>(rawAngle);
    if (sensor == zel::cruizcore::R1071T) {
        putInt16(p, 2, rateWord);
        putInt16(p, 4, angleWord);
        std::uint16_t check = packet::r1071tCheck(rateWord, angleWord);
        if (badCheck) {
            check ^= 0x0100; // only the high byte differs
        }
        putInt16(p, 6, check);
    } else {
        // The bytes the link does not interpret carry a fixed pattern, covered by the check.
        for (int i = 2; i < 25; ++i) {
            p[i] = static_cast<char>(i);
        }
        // The values go in before the check is computed, so the check covers them and the filler
        // around them.
        putInt16(p, 7, angleWord);
        putInt16(p, 13, rateWord);
        unsigned char check =
            packet::r6093uCheck(reinterpret_cast<const unsigned char*>(p.constData()));
        if (badCheck) {
            check ^= 0x01;
        }
        p[25] = static_cast<char>(check);
    }
    // The header is corrupted after the check is computed, so only the first header byte is wrong
    // and the check still matches the intended packet.
    if (badHeader) {
        p[0] = static_cast<char>(h ^ 0x5A);
    }
    return p;
}

Gyro::Gyro(Sensor sensor, int fd, bool ownsFd)
    : _sensor(sensor), _streamBeforeCommand(sensor != zel::cruizcore::R1071T),
      _motionSince(Clock::now()) {
    setStream(fd, ownsFd);
}

Gyro::~Gyro() {
    // Stopping here joins the device thread before members that tick() and written() use are
    // destroyed.
    stop();
}

void Gyro::setStreamBeforeCommand(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    _streamBeforeCommand = on;
}

void Gyro::setRate(double hz) {
    std::lock_guard<std::mutex> lock(m_mutex);
    _rateHz = hz;
}

void Gyro::setMotion(double angleDeg, double rateDegPerSec) {
    std::lock_guard<std::mutex> lock(m_mutex);
    _angleDeg = angleDeg;
    _rateDps = rateDegPerSec;
    _motionSince = Clock::now();
}

void Gyro::setPacketHook(PacketHook hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    _hook = std::move(hook);
}

bool Gyro::streaming() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return serving() && (_streamBeforeCommand || _commanded);
}

void Gyro::badHeaders(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counts add up, and tick() uses one per packet it sends.
    _badHeaders += count;
}

// Each unit is 5 bytes: a header pair, then three copies of a byte that differs from the header. A
// count of 3 injects 15 bytes.
void Gyro::falseHeaders(int count) {
    const char h = static_cast<char>(packet::header(_sensor));
    const char noise = static_cast<char>(packet::header(_sensor) ^ 0x33);
    QByteArray bytes;
    for (int i = 0; i < count; ++i) {
        bytes += h;
        bytes += h;
        bytes += QByteArray(3, noise);
    }
    inject(bytes);
}

void Gyro::garbage(int count) {
    noise(count);
}

// Keeps the header byte out of random noise, so garbage() never fakes the start of a packet.
bool Gyro::noiseMayHold(unsigned char byte) const {
    return byte != packet::header(_sensor);
}

void Gyro::sendRaw(const QByteArray& bytes) {
    inject(bytes);
}

Gyro::Stats Gyro::stats() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return _stats;
}

bool Gyro::waitForPackets(std::uint64_t count, int timeoutMs) const {
    // waitFor() from sim::Device re-checks the predicate; written() wakes it through m_changed
    // after each packet.
    return waitFor([&] { return _stats.packets >= count; }, timeoutMs);
}

bool Gyro::waitForParameterCommands(int count, int timeoutMs) const {
    return waitFor([&] { return _stats.parameterCommands >= count; }, timeoutMs);
}

std::int16_t Gyro::rawAngleNow() {
    const double seconds = std::chrono::duration<double>(Clock::now() - _motionSince).count();
    // Wraps to (-180, 180]. Example: angle 170, rate 20 deg/s after 1 s gives 190, which becomes
    // -170. fmod keeps the sign, so -200 becomes +160.
    double deg = std::fmod(_angleDeg + _rateDps * seconds, 360.0);
    if (deg > 180.0) {
        deg -= 360.0;
    } else if (deg <= -180.0) {
        deg += 360.0;
    }
    return toRaw(deg);
}

// Collects the "$...*XX" texts the link sends.
void Gyro::received(const QByteArray& bytes) {
    // Bytes accumulate across calls because a command can arrive split over several reads.
    _received.append(bytes);
    for (;;) {
        const int dollar = _received.indexOf('$');
        // With no '$' in the buffer, nothing can start a command, so all of it is dropped.
        if (dollar < 0) {
            _received.clear();
            return;
        }
        const int star = _received.indexOf('*', dollar);
        // At least two bytes after '*' are required even for a one-digit checksum, so the code can
        // tell whether a second hex digit follows. Partial input is kept from the '$' on, capped
        // at 1024 bytes.
        if (star < 0 || _received.size() < star + 3) {
            _received.remove(0, dollar);
            if (_received.size() > 1024) {
                _received.clear();
            }
            return;
        }
        const QByteArray body = _received.mid(dollar + 1, star - dollar - 1);
        // Every "MIA," is counted, and the first one unlocks streaming in tick().
        if (body.startsWith("MIA,")) {
            ++_stats.parameterCommands;
            _commanded = true;
        } else if (body == "MIB,RESET") {
            ++_stats.resetCommands;
        } else {
            ++_stats.otherCommands;
        }
        // The checksum is one or two hex digits.
        int end = star + 2;
        // For "*5\r", end stays at '\r' and only the single digit is consumed. For "*4A", both
        // digits are consumed.
        if (end < _received.size() && std::isxdigit(static_cast<unsigned char>(_received[end]))) {
            ++end;
        }
        _received.remove(0, end);
    }
}

std::int64_t Gyro::tick(std::int64_t now) {
    // While waiting for the command or while silenced, _next follows now, so no backlog of packets
    // bursts out afterwards. It wakes at silentUntil() when silenced, and otherwise returns -1.
    if (!(_streamBeforeCommand || _commanded) || now < silentUntil()) {
        _next = now; // quiet: no packets owed afterwards
        return now < silentUntil() ? silentUntil() : -1;
    }
    const bool unthrottled = _rateHz <= 0.0;
    if (!unthrottled && now < _next) {
        return _next;
    }
    const std::int16_t rawAngle = rawAngleNow();
    // A bad header only on a packet whose check is good.
    const bool badHeader = _badHeaders > 0 && !badCheckOwed();
    if (badHeader) {
        --_badHeaders;
    }
    const QByteArray packet = encodePacket(_sensor, toRaw(_rateDps), rawAngle, false, badHeader);
    // Tag is bit 32 plus the raw angle in the low 16 bits. For angle -1 the tag is 0x1_0000_FFFF,
    // and written() turns the low half back into -1.
    sendFrame(packet, true, 0, (std::uint64_t(1) << 32) | static_cast<std::uint16_t>(rawAngle));
    if (unthrottled) {
        return now;
    }
    // Period in microseconds: 100 Hz gives 10000. _next advances from the previous due time, not
    // from now, so jitter does not pile up. More than 10 periods behind (100 ms at 100 Hz)
    // restarts the schedule.
    const auto period = static_cast<std::int64_t>(1e6 / _rateHz);
    _next += period;
    if (_next < now - period * 10) {
        _next = now + period; // fell far behind: start over
    }
    return _next;
}

void Gyro::written(std::uint64_t tag, std::int64_t usec) {
    std::uint64_t index;
    PacketHook hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The index is the count before the increment, so the first packet is 0. The hook is
        // copied under the lock and called outside it, so it may call methods that lock.
        index = _stats.packets++;
        hook = _hook;
    }
    m_changed.notify_all();
    if (hook) {
        hook(index, static_cast<std::int16_t>(tag & 0xFFFF),
             Clock::time_point(std::chrono::microseconds(usec)));
    }
}

} // namespace simgyro
