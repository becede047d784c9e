#include "sim/gyro/GyroSim.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace simgyro {

using Clock = std::chrono::steady_clock;
namespace packet = zel::cruizcore::packet;

namespace {
void putInt16(QByteArray& p, int offset, std::uint16_t v) {
    p[offset] = static_cast<char>(v & 0xFF);
    p[offset + 1] = static_cast<char>(v >> 8);
}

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
        putInt16(p, 7, angleWord);
        putInt16(p, 13, rateWord);
        unsigned char check =
            packet::r6093uCheck(reinterpret_cast<const unsigned char*>(p.constData()));
        if (badCheck) {
            check ^= 0x01;
        }
        p[25] = static_cast<char>(check);
    }
    if (badHeader) {
        p[0] = static_cast<char>(h ^ 0x5A);
    }
    return p;
}

Gyro::Gyro(Sensor sensor, int fd, bool ownsFd)
    : _sensor(sensor), _fd(fd), _ownsFd(ownsFd),
      _streamBeforeCommand(sensor != zel::cruizcore::R1071T), _motionSince(Clock::now()) {
    int flags = fcntl(_fd, F_GETFL);
    if (flags >= 0) {
        fcntl(_fd, F_SETFL, flags | O_NONBLOCK);
    }
}

Gyro::~Gyro() {
    stop();
    if (_ownsFd && _fd >= 0) {
        ::close(_fd);
    }
}

void Gyro::setStreamBeforeCommand(bool on) {
    std::lock_guard<std::mutex> lock(_mutex);
    _streamBeforeCommand = on;
}

void Gyro::setRate(double hz) {
    std::lock_guard<std::mutex> lock(_mutex);
    _rateHz = hz;
}

void Gyro::setMotion(double angleDeg, double rateDegPerSec) {
    std::lock_guard<std::mutex> lock(_mutex);
    _angleDeg = angleDeg;
    _rateDps = rateDegPerSec;
    _motionSince = Clock::now();
}

void Gyro::setPacketHook(PacketHook hook) {
    std::lock_guard<std::mutex> lock(_mutex);
    _hook = std::move(hook);
}

void Gyro::start() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_running) {
        return;
    }
    _running = true;
    _thread = std::thread(&Gyro::run, this);
}

void Gyro::stop() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _running = false;
    }
    _changed.notify_all();
    if (_thread.joinable()) {
        _thread.join();
    }
}

bool Gyro::streaming() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _running && !_hungUp && (_streamBeforeCommand || _commanded);
}

void Gyro::badChecks(int count) {
    std::lock_guard<std::mutex> lock(_mutex);
    _badChecks += count;
}

void Gyro::badHeaders(int count) {
    std::lock_guard<std::mutex> lock(_mutex);
    _badHeaders += count;
}

void Gyro::falseHeaders(int count) {
    const char h = static_cast<char>(packet::header(_sensor));
    const char noise = static_cast<char>(packet::header(_sensor) ^ 0x33);
    QByteArray bytes;
    for (int i = 0; i < count; ++i) {
        bytes += h;
        bytes += h;
        bytes += QByteArray(3, noise);
    }
    sendRaw(bytes);
}

void Gyro::garbage(int count) {
    const unsigned char h = packet::header(_sensor);
    QByteArray bytes;
    for (int i = 0; i < count; ++i) {
        auto b = static_cast<unsigned char>((i * 37 + 11) & 0xFF);
        if (b == h) {
            b ^= 0x01;
        }
        bytes += static_cast<char>(b);
    }
    sendRaw(bytes);
}

void Gyro::sendRaw(const QByteArray& bytes) {
    std::lock_guard<std::mutex> lock(_mutex);
    _inject += bytes;
}

void Gyro::silence(int ms) {
    std::lock_guard<std::mutex> lock(_mutex);
    _silentUntil = Clock::now() + std::chrono::milliseconds(ms);
}

void Gyro::hangUp() {
    std::lock_guard<std::mutex> lock(_mutex);
    _hungUp = true;
}

Gyro::Stats Gyro::stats() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _stats;
}

bool Gyro::waitForPackets(std::uint64_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return _stats.packets >= count; });
}

bool Gyro::waitForParameterCommands(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return _stats.parameterCommands >= count; });
}

std::int16_t Gyro::rawAngleNow() {
    const double seconds = std::chrono::duration<double>(Clock::now() - _motionSince).count();
    double deg = std::fmod(_angleDeg + _rateDps * seconds, 360.0);
    if (deg > 180.0) {
        deg -= 360.0;
    } else if (deg <= -180.0) {
        deg += 360.0;
    }
    return toRaw(deg);
}

// Writes everything, waiting for room while running; false once stopped or the reader is gone.
bool Gyro::writeAll(const QByteArray& bytes) {
    int done = 0;
    while (done < bytes.size()) {
        ssize_t n =
            ::write(_fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        pollfd p{_fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_running || _hungUp) {
            return false;
        }
    }
    return true;
}

// Collects the "$...*XX" texts the link sends; called with the mutex held.
void Gyro::readCommands() {
    char buf[256];
    for (;;) {
        ssize_t n = ::read(_fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        _received.append(buf, static_cast<int>(n));
    }
    for (;;) {
        const int dollar = _received.indexOf('$');
        if (dollar < 0) {
            _received.clear();
            return;
        }
        const int star = _received.indexOf('*', dollar);
        if (star < 0 || _received.size() < star + 3) {
            _received.remove(0, dollar);
            if (_received.size() > 1024) {
                _received.clear();
            }
            return;
        }
        const QByteArray body = _received.mid(dollar + 1, star - dollar - 1);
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
        if (end < _received.size() && std::isxdigit(static_cast<unsigned char>(_received[end]))) {
            ++end;
        }
        _received.remove(0, end);
        _changed.notify_all();
    }
}

void Gyro::run() {
    auto next = Clock::now();
    for (;;) {
        QByteArray out;
        PacketHook hook;
        std::int16_t rawAngle = 0;
        bool isPacket = false;
        int waitMs = 20;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (!_running) {
                return;
            }
            if (!_hungUp) {
                readCommands();
            }
            const auto now = Clock::now();
            const bool quiet =
                _hungUp || now < _silentUntil || !(_streamBeforeCommand || _commanded);
            if (!quiet && !_inject.isEmpty()) {
                out = _inject;
                _inject.clear();
            } else if (!quiet) {
                const bool unthrottled = _rateHz <= 0.0;
                if (unthrottled || now >= next) {
                    rawAngle = rawAngleNow();
                    const bool badCheck = _badChecks > 0;
                    const bool badHeader = _badHeaders > 0 && !badCheck;
                    if (badCheck) {
                        --_badChecks;
                    } else if (badHeader) {
                        --_badHeaders;
                    }
                    out = encodePacket(_sensor, toRaw(_rateDps), rawAngle, badCheck, badHeader);
                    isPacket = true;
                    hook = _hook;
                    if (!unthrottled) {
                        const auto period = std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(1.0 / _rateHz));
                        next += period;
                        if (next < now - period * 10) {
                            next = now + period; // fell far behind: start over
                        }
                    }
                } else {
                    waitMs = static_cast<int>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
                }
            } else {
                next = now;
            }
            if (_hungUp && _ownsFd && _fd >= 0) {
                ::close(_fd);
                _fd = -1;
            }
        }
        if (!out.isEmpty() && writeAll(out)) {
            const auto written = Clock::now();
            if (isPacket) {
                std::uint64_t index;
                {
                    std::lock_guard<std::mutex> lock(_mutex);
                    index = _stats.packets++;
                }
                _changed.notify_all();
                if (hook) {
                    hook(index, rawAngle, written);
                }
            }
            continue;
        }
        if (_fd < 0) {
            std::unique_lock<std::mutex> lock(_mutex);
            _changed.wait_for(lock, std::chrono::milliseconds(50));
            continue;
        }
        const int ms = waitMs < 1 ? 1 : (waitMs > 20 ? 20 : waitMs);
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) {
            // Nobody holds the other side open: poll returns at once, so pace the loop here.
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
    }
}

} // namespace simgyro
