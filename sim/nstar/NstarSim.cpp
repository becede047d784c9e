/*
 * Simulates ceiling-spot position sensors talking to a host over a file descriptor. Sensor runs a
 * worker thread that polls the descriptor and passes received bytes to the protocol's parser. The
 * same thread sends periodic reports, injects faults and drains an outgoing byte queue. Ns1 speaks
 * fixed-length commands with a one-byte checksum, and Ns2 speaks escaped frames of
 * tag-length-value data with a 16-bit checksum. One mutex guards all state: public setters take
 * it, while received, handle and nextReport run on the worker with it already held and touch
 * fields directly.
 */
#include "sim/nstar/NstarSim.h"

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace simnstar {

using Clock = std::chrono::steady_clock;

namespace {
// write stops appending once the queue is over 65536 bytes, but a message arriving just under the
// limit is still added whole, so the queue can pass it by one message.
constexpr int maxQueued = 1 << 16; // bytes waiting for a reader that does not read

// Big-endian, as the Ns1 fields use: 0x1234 becomes 12 34.
void putU16BE(QByteArray& out, unsigned value) {
    out.append(static_cast<char>((value >> 8) & 0xFF));
    out.append(static_cast<char>(value & 0xFF));
}

// Little-endian, as Ns2 uses: 0x1234 becomes 34 12.
void putU16LE(QByteArray& out, unsigned value) {
    out.append(static_cast<char>(value & 0xFF));
    out.append(static_cast<char>((value >> 8) & 0xFF));
}

// Rounds, then saturates to the signed 16-bit range: 40.0 m times 1000 gives 40000, sent as 32767.
// Callers mask with 0xFFFF, so -1 goes out as FF FF.
int clamp16(double value) {
    const long v = std::lround(value);
    return static_cast<int>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// Reads as unsigned so bytes from 0x80 up do not sign-extend in shifts and comparisons; there is
// no bounds check of its own.
unsigned char at(const QByteArray& bytes, int i) {
    return static_cast<unsigned char>(bytes[i]);
}
} // namespace

// ---------------------------------------------------------------- Sensor

Sensor::Sensor(int fd, LineSpeed lineSpeed, unsigned int speed)
    : _fd(fd), _lineSpeed(std::move(lineSpeed)), _speed(speed) {
    // Non-blocking, so the read in run and the write in flushOut, which runs under the mutex,
    // return at once instead of stalling the worker.
    const int flags = ::fcntl(_fd, F_GETFL);
    ::fcntl(_fd, F_SETFL, flags | O_NONBLOCK);
}

Sensor::~Sensor() {
    // The worker is joined before an owned descriptor is closed, so it cannot read from a closed
    // descriptor.
    stop();
    if (_ownsFd && _fd >= 0) {
        ::close(_fd);
    }
}

void Sensor::start() {
    std::lock_guard<std::mutex> lock(_mutex);
    // A second start while running is ignored.
    if (_running) {
        return;
    }
    _running = true;
    _thread = std::thread(&Sensor::run, this);
}

void Sensor::stop() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Cleared under the lock so run sees it at its next check. The join happens outside the
        // lock because run needs the lock to finish its iteration.
        _running = false;
    }
    if (_thread.joinable()) {
        _thread.join();
    }
}

unsigned int Sensor::speed() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _speed;
}

void Sensor::setSpeed(unsigned int speed) {
    std::lock_guard<std::mutex> lock(_mutex);
    _speed = speed;
}

void Sensor::setRate(double hz) {
    std::lock_guard<std::mutex> lock(_mutex);
    _rateHz = hz;
}

void Sensor::setPosition(const Position& position) {
    std::lock_guard<std::mutex> lock(_mutex);
    _position = position;
}

void Sensor::setDeaf(bool deaf) {
    std::lock_guard<std::mutex> lock(_mutex);
    _deaf = deaf;
}

void Sensor::garbage(int count) {
    std::lock_guard<std::mutex> lock(_mutex);
    _garbage += count;
}

void Sensor::badChecks(int count) {
    std::lock_guard<std::mutex> lock(_mutex);
    _badChecks += count;
}

void Sensor::shortPackets(int count) {
    std::lock_guard<std::mutex> lock(_mutex);
    _shortPackets += count;
}

void Sensor::silence(int ms) {
    std::lock_guard<std::mutex> lock(_mutex);
    _silentUntil = Clock::now() + std::chrono::milliseconds(ms);
}

void Sensor::hangUp() {
    std::lock_guard<std::mutex> lock(_mutex);
    // Drops queued output, and write ignores everything after this. run then sleeps instead of
    // polling. A descriptor the sensor does not own stays open but unused.
    _hungUp = true;
    _out.clear();
    if (_ownsFd && _fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

void Sensor::sendRaw(const QByteArray& bytes) {
    std::lock_guard<std::mutex> lock(_mutex);
    // The bytes are only queued. They go out at the next flush, behind any garbage prepended then,
    // and not while silenced.
    write(bytes);
}

void Sensor::setOwnsFd(bool owns) {
    std::lock_guard<std::mutex> lock(_mutex);
    _ownsFd = owns;
}

std::uint64_t Sensor::reportsSent() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _reports;
}

bool Sensor::waitForReports(std::uint64_t count, int timeoutMs) const {
    // wait_for evaluates the predicate with _mutex held, and run wakes it at the end of every
    // loop.
    return waitFor([&] { return _reports >= count; }, timeoutMs);
}

bool Sensor::waitFor(const std::function<bool()>& done, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

// The caller must hold _mutex.
void Sensor::write(const QByteArray& bytes) {
    if (_hungUp || _out.size() > maxQueued) {
        return;
    }
    _out.append(bytes);
}

bool Sensor::takeBadCheck() {
    // Each call uses up one injected fault; true means this report should be spoiled.
    if (_badChecks > 0) {
        --_badChecks;
        return true;
    }
    return false;
}

bool Sensor::takeShortPacket() {
    if (_shortPackets > 0) {
        --_shortPackets;
        return true;
    }
    return false;
}

bool Sensor::flushOut() {
    while (!_out.isEmpty()) {
        // Partial writes are trimmed from the front, so the rest goes out on a later loop.
        const ssize_t n = ::write(_fd, _out.constData(), static_cast<size_t>(_out.size()));
        if (n <= 0) {
            return false; // full (the host does not read) or gone: try again later
        }
        _out.remove(0, static_cast<int>(n));
    }
    return true;
}

void Sensor::run() {
    std::unique_lock<std::mutex> lock(_mutex);
    while (_running) {
        // The descriptor is read under the lock; after a hang-up it is -1 and the loop only
        // sleeps.
        const int fd = _hungUp ? -1 : _fd;
        lock.unlock();
        QByteArray in;
        if (fd >= 0) {
            pollfd p = {fd, POLLIN, 0};
            // poll waits at most 2 ms, so reports stay on time when no input arrives.
            if (::poll(&p, 1, 2) > 0 && (p.revents & POLLIN)) {
                char buffer[512];
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    in = QByteArray(buffer, static_cast<int>(n));
                }
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Asked outside the lock: the speed function may take a while.
        const unsigned int line = in.isEmpty() ? 0 : _lineSpeed();
        lock.lock();
        if (_hungUp) {
            continue;
        }
        // Input is dropped while deaf or when the host's line speed differs from the sensor's.
        // line is 0 when nothing was read, so there is then nothing to compare.
        if (!in.isEmpty() && !_deaf && line == _speed) {
            received(in);
        }
        const Clock::time_point now = Clock::now();
        // While silent, input is still parsed but nothing leaves, so replies pile up and go out
        // once the silence ends.
        if (now < _silentUntil) {
            continue;
        }
        if (reporting() && now >= _nextReport) {
            const QByteArray report = nextReport();
            write(report);
            ++_reports;
            // At 10 Hz the next report is due 100000 µs later. A rate of 0 or less makes a report
            // due on every loop.
            const double period = _rateHz > 0 ? 1.0 / _rateHz : 0.0;
            _nextReport = now + std::chrono::microseconds(static_cast<long>(period * 1e6));
        }
        if (_garbage > 0) {
            // Bytes that never start a frame and never repeat the one before.
            QByteArray noise;
            for (int i = 0; i < _garbage; ++i) {
                // A count of 3 gives 10 11 12. The values cycle through 0x10 to 0x4F.
                noise.append(static_cast<char>(0x10 + i % 0x40));
            }
            // Prepended so the noise reaches the host ahead of frames already queued.
            _out.prepend(noise);
            _garbage = 0;
        }
        flushOut();
        _changed.notify_all();
    }
}

// ---------------------------------------------------------------- Ns1

namespace {
// Fixed lengths of the host's commands.
int commandLength(unsigned char command) {
    // Returns each command's full length, header included; 0 marks a byte that starts no command.
    switch (command) {
    case 0x00:
    case 0x05:
        return 3;
    case 0x03:
    case 0x04:
    case 0x09:
    case 0x0A:
        return 4;
    case 0x02:
    case 0x0B:
        return 12;
    default:
        return 0;
    }
}

// Any code other than 0 to 2 selects 115200.
unsigned int speedOfCode(unsigned char code) {
    switch (code) {
    case 0:
        return 1200;
    case 1:
        return 19200;
    case 2:
        return 57600;
    default:
        return 115200;
    }
}

float floatLE(const QByteArray& bytes, int i) {
    std::uint32_t bits = 0;
    // Builds the bits from bytes i to i+3 as little-endian whatever the host order is, then copies
    // them into a float.
    for (int k = 3; k >= 0; --k) {
        bits = (bits << 8) | at(bytes, i + k);
    }
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
} // namespace

Ns1::Ns1(int fd, LineSpeed lineSpeed, unsigned int speed)
    : Sensor(fd, std::move(lineSpeed), speed) {}

void Ns1::setVersion(int version) {
    std::lock_guard<std::mutex> lock(_mutex);
    _version = version;
}

void Ns1::setSpotStatus(int status) {
    std::lock_guard<std::mutex> lock(_mutex);
    _spotStatus = status;
}

void Ns1::setMagnitudes(unsigned spot0, unsigned spot1) {
    std::lock_guard<std::mutex> lock(_mutex);
    _mag0 = spot0;
    _mag1 = spot1;
}

void Ns1::unhandledReports(int count) {
    std::lock_guard<std::mutex> lock(_mutex);
    _unhandled += count;
}

Ns1::Stats Ns1::stats() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _stats;
}

// Byte 1 becomes the frame length and byte 2 is chosen so that all bytes sum to 0xFF modulo 256.
// For three zero bytes the sum is 3, so the checksum is 0xFC and the result is 00 03 FC.
QByteArray Ns1::seal(QByteArray frame) {
    frame[1] = static_cast<char>(frame.size());
    frame[2] = 0;
    unsigned char sum = 0;
    for (char c : frame) {
        sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
    }
    frame[2] = static_cast<char>(0xFF - sum);
    return frame;
}

void Ns1::received(const QByteArray& bytes) {
    _in.append(bytes);
    while (!_in.isEmpty()) {
        const int length = commandLength(at(_in, 0));
        // Byte 1 must equal the command's length; with a single byte buffered, only the command
        // byte is checked so far.
        if (length == 0 || (_in.size() >= 2 && at(_in, 1) != length)) {
            _in.remove(0, 1); // not a command of ours: resynchronise
            continue;
        }
        if (_in.size() < length) {
            return;
        }
        const QByteArray command = _in.left(length);
        // Resealing reproduces the command only if both its length byte and its checksum are
        // right.
        if (seal(command) != command) {
            _in.remove(0, 1);
            continue;
        }
        // Bytes are consumed only after validation; any failure drops just one byte and rescans.
        _in.remove(0, length);
        handle(command);
    }
}

void Ns1::handle(const QByteArray& command) {
    const unsigned char code = at(command, 0);
    ++_stats.commands[code];
    // The bare acknowledgement, 00 03 FC.
    const QByteArray ok = seal(QByteArray(3, '\0'));
    switch (code) {
    case 0x00: {
        QByteArray answer(4, '\0');
        answer[3] = static_cast<char>(_version);
        write(seal(answer));
        break;
    }
    case 0x02:
        // The 24-bit mask is read big-endian from bytes 4 to 6; nextReport lists only bits 0 to
        // 19.
        _stats.spotMask = (static_cast<unsigned>(at(command, 4)) << 16) |
                          (static_cast<unsigned>(at(command, 5)) << 8) | at(command, 6);
        write(ok);
        break;
    case 0x03:
        _stats.room = at(command, 3);
        // A one-off report followed by the end marker.
        write(nextReport());
        write(endOfReport());
        break;
    case 0x04:
        _stats.room = at(command, 3);
        _stats.streaming = true;
        break;
    case 0x05:
        _stats.streaming = false;
        write(endOfReport());
        break;
    case 0x09:
        // There is no reply; run then accepts input only at the new speed.
        setSpeedLocked(speedOfCode(at(command, 3)));
        break;
    case 0x0A: {
        QByteArray answer(3, '\0');
        // Written twice in host byte order, making an 11-byte answer. A calibration of 2.0 sends
        // 2/18918, about 0.0001057.
        const float value = _stats.ceilingCal / 18918.0f;
        answer.append(reinterpret_cast<const char*>(&value), 4);
        answer.append(reinterpret_cast<const char*>(&value), 4);
        write(seal(answer));
        break;
    }
    case 0x0B:
        _stats.room = at(command, 3);
        // The inverse of the 0x0A scaling, so sending back what 0x0A gave restores the calibration
        // up to float rounding.
        _stats.ceilingCal = floatLE(command, 4) * 18918.0f;
        ++_stats.ceilingCalFrames;
        write(ok);
        break;
    default:
        break;
    }
}

// A 5-byte frame of type 6 with a zero byte.
QByteArray Ns1::endOfReport() const {
    QByteArray frame(3, '\0');
    frame.append(static_cast<char>(6));
    frame.append(static_cast<char>(0));
    return seal(frame);
}

// The layout is three header bytes, type 5, status, x, y, theta and the two magnitudes, 15 bytes
// in all, with big-endian fields.
QByteArray Ns1::poseReport() {
    QByteArray frame(3, '\0');
    // An injected report of type 9 with a zero byte replaces the pose.
    if (_unhandled > 0) {
        --_unhandled;
        frame.append(static_cast<char>(9));
        frame.append(static_cast<char>(0));
        return seal(frame);
    }
    frame.append(static_cast<char>(5));
    frame.append(static_cast<char>(_spotStatus));
    if (_spotStatus == 3) {
        // In thousandths: x 1.234 goes out as 1234.
        putU16BE(frame, static_cast<unsigned>(clamp16(_position.x * 1000.0)) & 0xFFFF);
        putU16BE(frame, static_cast<unsigned>(clamp16(_position.y * 1000.0)) & 0xFFFF);
    } else {
        putU16BE(frame, 77); // r
        putU16BE(frame, 0);
    }
    // Theta times 8192, so 0.5 rad becomes 4096.
    putU16BE(frame, static_cast<unsigned>(clamp16(_position.theta * 8192.0)) & 0xFFFF);
    putU16BE(frame, _mag0);
    putU16BE(frame, _mag1);
    if (takeShortPacket()) {
        // This keeps the header, type, status, x and the high byte of y. Sealing afterwards makes
        // the length byte 8 and the checksum valid.
        frame.truncate(8); // a pose report that ends early, with a good checksum
    }
    frame = seal(frame);
    if (takeBadCheck()) {
        // Spoiled after sealing, so the length is right and only the checksum fails.
        frame[2] = static_cast<char>(at(frame, 2) ^ 0x5A);
    }
    return frame;
}

QByteArray Ns1::nextReport() {
    QByteArray out;
    // Lists each id in the mask from 0 to 19 as 100·id, 10·id, id. Mask 0b101 gives 0,0,0 then
    // 200,20,2.
    if (_stats.spotMask != 0) {
        QByteArray spots(3, '\0');
        spots.append(static_cast<char>(3));
        for (int id = 0; id < 20; ++id) {
            if (_stats.spotMask & (1u << id)) {
                putU16BE(spots, 100u * id);
                putU16BE(spots, 10u * id);
                putU16BE(spots, static_cast<unsigned>(id));
            }
        }
        out.append(seal(spots));
    }
    out.append(poseReport());
    return out;
}

// ---------------------------------------------------------------- Ns2

namespace {
// Used whenever the host has set fewer than six ids.
const QList<int> defaultIds = {3025, 3925, 3125, 4025, 3225, 4125};

unsigned short checksumOf(const QByteArray& bytes) {
    unsigned sum = 0;
    for (char c : bytes) {
        sum += static_cast<unsigned char>(c);
    }
    // Two's complement of the 16-bit sum, so sum plus checksum is 0 modulo 65536. For bytes 02 00
    // 03 00 the sum is 5 and the checksum 0xFFFB.
    return static_cast<unsigned short>((0x10000u - (sum & 0xFFFFu)) & 0xFFFFu);
}

// Calls visit(id, value) for each tag of a sequence; stops at a tag that runs past the end.
template <class Visit> void eachTag(const QByteArray& bytes, Visit visit) {
    int i = 0;
    while (i + 2 <= bytes.size()) {
        const int id = at(bytes, i);
        const int length = at(bytes, i + 1);
        if (i + 2 + length > bytes.size()) {
            return;
        }
        visit(id, bytes.mid(i + 2, length));
        i += 2 + length;
    }
}
} // namespace

Ns2::Ns2(int fd, LineSpeed lineSpeed, unsigned int speed)
    : Sensor(fd, std::move(lineSpeed), speed) {}

void Ns2::setRoom(int room) {
    std::lock_guard<std::mutex> lock(_mutex);
    _room = room;
}

void Ns2::setCeilingCal(float cal) {
    std::lock_guard<std::mutex> lock(_mutex);
    _ceilingCal = cal;
}

void Ns2::setHardwareVersion(const QByteArray& text) {
    std::lock_guard<std::mutex> lock(_mutex);
    _hwVersion = text;
}

void Ns2::failStatus(int status, int count) {
    std::lock_guard<std::mutex> lock(_mutex);
    _failStatus = status;
    _failCount = count;
}

void Ns2::setStatusless(bool on) {
    std::lock_guard<std::mutex> lock(_mutex);
    _statusless = on;
}

void Ns2::oddReports(int count) {
    std::lock_guard<std::mutex> lock(_mutex);
    _odd += count;
}

Ns2::Stats Ns2::stats() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _stats;
}

QByteArray Ns2::tag(int id, const QByteArray& value) {
    QByteArray out;
    out.append(static_cast<char>(id));
    // The length takes one byte, so values hold up to 255 bytes.
    out.append(static_cast<char>(value.size()));
    return out + value;
}

QByteArray Ns2::frame(const QByteArray& body, bool badCheck) {
    QByteArray plain;
    // The plain frame is a 16-bit little-endian body length, the body, then the checksum over
    // both; only the leading 0xAA stays unescaped.
    putU16LE(plain, static_cast<unsigned>(body.size()));
    plain.append(body);
    unsigned short check = checksumOf(plain);
    if (badCheck) {
        // Flips the lowest bit of each checksum byte.
        check = static_cast<unsigned short>(check ^ 0x0101);
    }
    putU16LE(plain, check);
    QByteArray out(1, static_cast<char>(0xAA));
    for (char c : plain) {
        const unsigned char b = static_cast<unsigned char>(c);
        // 0xAA goes out as 55 8A and 0x55 as 55 75; the receiver undoes it by XOR with 0x20.
        if (b == 0xAA || b == 0x55) {
            out.append(static_cast<char>(0x55));
            out.append(static_cast<char>(b ^ 0x20));
        } else {
            out.append(c);
        }
    }
    return out;
}

QByteArray Ns2::spotReadings(const Position& position, int room, float ceilingCal,
                             const QList<int>& ids) {
    // Both the pair offset and the host's result scale with the calibration through d.
    const double d = static_cast<double>(ceilingCal) * 0.14488289;
    const double c = std::cos(position.theta);
    const double s = std::sin(position.theta);
    // The pair's midpoint is (sx/2, sy/2). At theta 0, position (1, 0) and calibration 2.0, sx is
    // about -0.58 and sy is 0, so the room-3 spots sit at x ≈ -0.39 and -0.19.
    const double sx = -2.0 * d * (position.x * c + position.y * s);
    const double sy = 2.0 * d * (position.x * s - position.y * c);
    const double h = 0.1; // half the distance between the two spots of a pair
    const int pair = room - 3;
    QByteArray readings;
    for (int i = 0; i < 6; ++i) {
        // The dim readings lie at x = -0.8, -0.5 … 0.7, y = 0.7.
        double x = -0.8 + 0.3 * i, y = 0.7;
        unsigned mag = 50;
        // Room 4 brightens readings 2 and 3; a room outside 3 to 5 matches no index, so all six
        // stay dim.
        if (i == 2 * pair) {
            x = sx / 2 - h * c;
            y = sy / 2 + h * s;
            mag = 1000;
        } else if (i == 2 * pair + 1) {
            x = sx / 2 + h * c;
            y = sy / 2 - h * s;
            mag = 900;
        }
        // Eight bytes per reading: id, x, y and magnitude, each 16-bit little-endian.
        putU16LE(readings, static_cast<unsigned>(i < ids.size() ? ids[i] : defaultIds[i]));
        // Coordinates are scaled so that 1.0 maps to 32767.
        putU16LE(readings, static_cast<unsigned>(clamp16(x * 32767.0)) & 0xFFFF);
        putU16LE(readings, static_cast<unsigned>(clamp16(y * 32767.0)) & 0xFFFF);
        putU16LE(readings, mag);
    }
    return readings;
}

void Ns2::received(const QByteArray& bytes) {
    _in.append(bytes);
    for (;;) {
        // Bytes before the start byte are discarded, and with no start byte the whole buffer is.
        const int start = _in.indexOf(static_cast<char>(0xAA));
        if (start < 0) {
            _in.clear();
            return;
        }
        _in.remove(0, start);
        // Unescape what is there after the start byte.
        QByteArray plain;
        // used counts escaped bytes consumed from _in, start byte included; plain holds them
        // unescaped.
        int used = 1;
        bool complete = false;
        int length = -1;
        while (used < _in.size()) {
            unsigned char b = at(_in, used);
            if (b == 0xAA) {
                break; // a new frame starts: this one is broken
            }
            if (b == 0x55) {
                if (used + 1 >= _in.size()) {
                    break;
                }
                b = static_cast<unsigned char>(at(_in, used + 1) ^ 0x20);
                used += 2;
            } else {
                used += 1;
            }
            plain.append(static_cast<char>(b));
            if (plain.size() == 2) {
                // The body length comes from the first two unescaped bytes, little-endian.
                length = at(plain, 0) | (at(plain, 1) << 8);
            }
            // A frame is whole once plain holds length, body and checksum, that is length + 4
            // bytes.
            if (length >= 0 && plain.size() == length + 4) {
                complete = true;
                break;
            }
        }
        if (!complete) {
            // A scan that stopped before the buffer's end, or a length over 4096, drops the start
            // byte. Otherwise the frame is only unfinished.
            if (used < _in.size() || length > 4096) {
                _in.remove(0, 1); // broken: hunt for the next start byte
                continue;
            }
            return; // wait for more
        }
        // The frame is consumed before the checksum test, so a bad frame is counted and skipped,
        // not rescanned.
        _in.remove(0, used);
        const QByteArray body = plain.mid(2, length);
        const unsigned short read =
            static_cast<unsigned short>(at(plain, length + 2) | (at(plain, length + 3) << 8));
        if (read != checksumOf(plain.left(length + 2))) {
            ++_stats.badFrames;
            continue;
        }
        handle(body);
    }
}

QByteArray Ns2::response(const QByteArray& tags) const {
    // Every answer is one tag 3 holding the answer tags, framed.
    return frame(tag(3, tags));
}

void Ns2::handle(const QByteArray& body) {
    eachTag(body, [this](int id, const QByteArray& value) {
        // Tag 2 lists the wanted parameters as tags whose values are ignored. Answers follow the
        // order asked, and unknown ids are skipped, so the reply may be empty.
        if (id == 2) {
            ++_stats.startupRequests;
            QByteArray answers;
            eachTag(value, [&](int wanted, const QByteArray&) {
                switch (wanted) {
                case 25:
                    answers += tag(25, _hwVersion);
                    break;
                case 26:
                    answers += tag(26, "2.1");
                    break;
                case 8:
                    answers += tag(8, "2019-05-27");
                    break;
                case 23:
                    answers += tag(23, QByteArray(1, 4));
                    break;
                case 67:
                    answers += tag(67, QByteArray(1, 6));
                    break;
                case 24:
                    answers += tag(24, QByteArray("\x34\x12\x78\x56\xBC\x9A", 6));
                    break;
                case 16:
                    answers += tag(16, QByteArray(1, 1));
                    break;
                case 15:
                    answers += tag(15, QByteArray(1, 3));
                    break;
                case 17:
                    answers += tag(17, QByteArray("\xE8\x03", 2));
                    break;
                case 18:
                    // The count of node ids, in one byte.
                    answers += tag(18, QByteArray(1, static_cast<char>(_stats.nodeIds.size())));
                    break;
                case 19: {
                    ++_stats.infoRequests;
                    QByteArray ids;
                    for (int node : _stats.nodeIds) {
                        // Two bytes each, little-endian, in the order the host set them.
                        putU16LE(ids, static_cast<unsigned>(node));
                    }
                    answers += tag(19, ids);
                    break;
                }
                default:
                    break; // the protocol version is never answered
                }
            });
            write(response(answers));
        } else if (id == 1) {
            // Tag 1 carries parameters to set. Each such tag uses up one injected failure even
            // when status-less.
            ++_stats.setRequests;
            int status = 0;
            if (_failCount > 0) {
                --_failCount;
                status = _failStatus;
            }
            // A refused or unanswered change changes nothing.
            const bool apply = status == 0 && !_statusless;
            unsigned int baud = 0;
            eachTag(value, [&](int param, const QByteArray& v) {
                if (!apply) {
                    return;
                }
                if (param == 21) {
                    // Any nonzero first byte turns reports on; an empty value turns them off.
                    _stats.automaticReport = !v.isEmpty() && v[0] != 0;
                } else if (param == 19) {
                    _stats.nodeIds.clear();
                    // Little-endian pairs replace the list; a trailing odd byte is ignored.
                    for (int i = 0; i + 1 < v.size(); i += 2) {
                        _stats.nodeIds.append(at(v, i) | (at(v, i + 1) << 8));
                    }
                } else if (param == 10 && v.size() == 4) {
                    // A four-byte little-endian value: 00 C2 01 00 is 115200. Other lengths are
                    // ignored.
                    baud = at(v, 0) | (at(v, 1) << 8) | (at(v, 2) << 16) |
                           (static_cast<unsigned>(at(v, 3)) << 24);
                    _stats.baudrate = static_cast<int>(baud);
                }
            });
            if (_statusless) {
                // The status-less answer is a version tag instead of tag 7.
                write(response(tag(26, "2.1")));
            } else {
                write(
                    response(tag(7, QByteArray(1, static_cast<char>(status)) + QByteArray(1, 0))));
            }
            if (baud != 0) {
                setSpeedLocked(baud); // after the answer, the sensor talks at the new speed
            }
        }
    });
}

QByteArray Ns2::nextReport() {
    // The host's ids are used only when at least six are set.
    const QList<int> ids = _stats.nodeIds.size() >= 6 ? _stats.nodeIds : defaultIds;
    QByteArray readings = spotReadings(_position, _room, _ceilingCal, ids);
    if (_odd > 0) {
        --_odd;
        // Five readings are 40 bytes, and the fifth's magnitude sits at offsets 38 and 39.
        readings.truncate(5 * 8);
        readings[4 * 8 + 6] = static_cast<char>(0xD0); // the unpaired fifth: magnitude 2000
        readings[4 * 8 + 7] = static_cast<char>(0x07);
    }
    QByteArray spots = tag(53, readings);
    if (takeShortPacket()) {
        // The tag then declares eight bytes more than it holds: 56 for a six-reading report.
        spots[1] = static_cast<char>(readings.size() + 8); // runs past the end of its report
    }
    // The body is tag 4 holding tag 38 with the value 6, followed by tag 53 with the readings.
    const QByteArray body = tag(4, tag(38, QByteArray(1, 6)) + spots);
    return frame(body, takeBadCheck());
}

} // namespace simnstar
