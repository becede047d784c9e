/*
 * Emulates the command protocol of a sensor. heard() cuts fixed-length commands out of the byte
 * stream and checks them with seal(). handle() answers each command and updates _stats.
 * sendReport() writes the spot positions, then a pose report, whenever the Sensor base asks for
 * one while reporting() is true. Every frame carries its total length in byte 1 and a checksum in
 * byte 2 chosen so all bytes add up to 0xFF.
 */
#include "sim/nstar/Ns1.h"

#include "sim/nstar/Bytes.h"

#include <cmath>
#include <cstring>

namespace simnstar {

namespace {
// Fixed lengths of the host's commands.
int commandLength(unsigned char command) {
    // 0 marks a byte that starts no command, which heard() uses to resynchronise.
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

unsigned int speedOfCode(unsigned char code) {
    // Codes above 2 all select 115200.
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
    // Little-endian: byte i + 3 ends up in the top bits, and memcpy reinterprets the 32 bits as a
    // float.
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
    std::lock_guard<std::mutex> lock(m_mutex);
    _version = version;
}

void Ns1::setSpotStatus(int status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    _spotStatus = status;
}

void Ns1::setMagnitudes(unsigned spot0, unsigned spot1) {
    std::lock_guard<std::mutex> lock(m_mutex);
    _mag0 = spot0;
    _mag1 = spot1;
}

void Ns1::unhandledReports(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    _unhandled += count;
}

Ns1::Stats Ns1::stats() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return _stats;
}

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

void Ns1::heard(const QByteArray& bytes) {
    _in.append(bytes);
    while (!_in.isEmpty()) {
        const int length = commandLength(at(_in, 0));
        // Drops one byte when the first byte is no command or the second is not that command's
        // length.
        if (length == 0 || (_in.size() >= 2 && at(_in, 1) != length)) {
            _in.remove(0, 1); // not a command of ours: resynchronise
            continue;
        }
        if (_in.size() < length) {
            return;
        }
        const QByteArray command = _in.left(length);
        // Resealing a well-formed command gives it back unchanged. On a mismatch only one byte is
        // dropped, so a real command starting inside it is still found.
        if (seal(command) != command) {
            _in.remove(0, 1);
            continue;
        }
        _in.remove(0, length);
        handle(command);
    }
}

void Ns1::handle(const QByteArray& command) {
    const unsigned char code = at(command, 0);
    ++_stats.commands[code];
    const QByteArray ok = seal(QByteArray(3, '\0'));
    switch (code) {
    case 0x00: {
        QByteArray answer(4, '\0');
        answer[3] = static_cast<char>(_version);
        write(seal(answer));
        break;
    }
    case 0x02:
        // A 24-bit big-endian mask from bytes 4 to 6.
        _stats.spotMask = (static_cast<unsigned>(at(command, 4)) << 16) |
                          (static_cast<unsigned>(at(command, 5)) << 8) | at(command, 6);
        write(ok);
        break;
    case 0x03:
        _stats.room = at(command, 3);
        // One report, then the end marker. Command 0x04 only starts the stream, and 0x09 changes
        // speed without an answer.
        sendReport();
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
        setSpeedLocked(speedOfCode(at(command, 3)));
        break;
    case 0x0A: {
        QByteArray answer(3, '\0');
        // The calibration is stored times 18918, so this returns the value received. It is written
        // twice as native float bytes.
        const float value = _stats.ceilingCal / 18918.0f;
        answer.append(reinterpret_cast<const char*>(&value), 4);
        answer.append(reinterpret_cast<const char*>(&value), 4);
        write(seal(answer));
        break;
    }
    case 0x0B:
        _stats.room = at(command, 3);
        // 0.5 received is stored as 9459.
        _stats.ceilingCal = floatLE(command, 4) * 18918.0f;
        ++_stats.ceilingCalFrames;
        write(ok);
        break;
    default:
        break;
    }
}

QByteArray Ns1::endOfReport() const {
    QByteArray frame(3, '\0');
    frame.append(static_cast<char>(6));
    frame.append(static_cast<char>(0));
    return seal(frame);
}

QByteArray Ns1::poseReport() {
    QByteArray frame(3, '\0');
    // Each pending count yields one type-9 frame instead of a pose, five bytes long, until the
    // count reaches zero.
    if (_unhandled > 0) {
        --_unhandled;
        frame.append(static_cast<char>(9));
        frame.append(static_cast<char>(0));
        return seal(frame);
    }
    frame.append(static_cast<char>(5));
    frame.append(static_cast<char>(_spotStatus));
    if (_spotStatus == 3) {
        // x and y are scaled by 1000 and clamped to 16 bits, but only for status 3. Theta is
        // scaled by 8192, so 0.5 gives 4096.
        putU16BE(frame, static_cast<unsigned>(clamp16(_position.x * 1000.0)) & 0xFFFF);
        putU16BE(frame, static_cast<unsigned>(clamp16(_position.y * 1000.0)) & 0xFFFF);
    } else {
        putU16BE(frame, 77); // r
        putU16BE(frame, 0);
    }
    putU16BE(frame, static_cast<unsigned>(clamp16(_position.theta * 8192.0)) & 0xFFFF);
    putU16BE(frame, _mag0);
    putU16BE(frame, _mag1);
    if (takeShortPacket()) {
        // The full frame is 15 bytes. Eight keeps header, type, status, x and the first byte of y.
        frame.truncate(8); // a pose report that ends early, with a good checksum
    }
    return seal(frame);
}

QByteArray Ns1::spotPositionReport() const {
    QByteArray spots(3, '\0');
    spots.append(static_cast<char>(3));
    for (int id = 0; id < 20; ++id) {
        // Ids 0 to 19 only. A mask of 0x5 writes 0,0,0 for id 0, then 200,20,2 for id 2.
        if (_stats.spotMask & (1u << id)) {
            putU16BE(spots, 100u * id);
            putU16BE(spots, 10u * id);
            putU16BE(spots, static_cast<unsigned>(id));
        }
    }
    return seal(spots);
}

// Per report, the positions of the spots asked for, then the pose: it carries the bad checks.
bool Ns1::sendReport() {
    if (_stats.spotMask != 0) {
        // Written directly, so checksum and noise faults reach only the pose frame, and only its
        // drop makes this return false.
        write(spotPositionReport());
    }
    return !sendFrame(poseReport(), true).dropped;
}

QByteArray Ns1::spoilCheck(const QByteArray& frame) const {
    QByteArray spoilt = frame;
    // A non-zero xor, so the checksum byte always differs.
    spoilt[2] = static_cast<char>(at(frame, 2) ^ 0x5A);
    return spoilt;
}

// Noise may hold any byte but zero, so it never begins a report.
bool Ns1::noiseMayHold(unsigned char byte) const {
    return byte != 0; // every report starts with a zero
}

} // namespace simnstar
