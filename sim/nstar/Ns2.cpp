/*
 * Emulates the tagged protocol of a sensor. A frame is 0xAA followed by an escaped little-endian
 * length, the body and a 16-bit checksum. The body is a chain of tags, each an id, a length and a
 * value. heard() unescapes and checks frames, and handle() answers tag 2 (startup queries) and tag
 * 1 (settings) with tag-3 responses. sendReport() builds tag 4 around the spot readings that
 * spotReadings() computes from pose, room and ceiling calibration. Setters take m_mutex.
 */
#include "sim/nstar/Ns2.h"

#include "sim/nstar/Bytes.h"

#include <cmath>
#include <cstring>

namespace simnstar {

namespace {
// Node ids used when fewer than six have been set.
const QList<int> defaultIds = {3025, 3925, 3125, 4025, 3225, 4125};

unsigned short checksumOf(const QByteArray& bytes) {
    unsigned sum = 0;
    for (char c : bytes) {
        sum += static_cast<unsigned char>(c);
    }
    // The check makes the 16-bit sum of length and body plus the check equal zero: a sum of 6
    // gives 0xFFFA, and a sum of 0 gives 0.
    return static_cast<unsigned short>((0x10000u - (sum & 0xFFFFu)) & 0xFFFFu);
}

// Calls visit(id, value) for each tag of a sequence; stops at a tag that runs past the end.
template <class Visit> void eachTag(const QByteArray& bytes, Visit visit) {
    int i = 0;
    while (i + 2 <= bytes.size()) {
        const int id = at(bytes, i);
        const int length = at(bytes, i + 1);
        // A tag that runs past the end stops the walk, and a single trailing byte is ignored.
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
    std::lock_guard<std::mutex> lock(m_mutex);
    _room = room;
}

void Ns2::setCeilingCal(float cal) {
    std::lock_guard<std::mutex> lock(m_mutex);
    _ceilingCal = cal;
}

void Ns2::setHardwareVersion(const QByteArray& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    _hwVersion = text;
}

void Ns2::failStatus(int status, int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    _failStatus = status;
    _failCount = count;
}

void Ns2::setStatusless(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    _statusless = on;
}

void Ns2::oddReports(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    _odd += count;
}

Ns2::Stats Ns2::stats() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return _stats;
}

QByteArray Ns2::tag(int id, const QByteArray& value) {
    QByteArray out;
    out.append(static_cast<char>(id));
    out.append(static_cast<char>(value.size()));
    return out + value;
}

QByteArray Ns2::frame(const QByteArray& body, bool badCheck) {
    QByteArray plain;
    putU16LE(plain, static_cast<unsigned>(body.size()));
    plain.append(body);
    unsigned short check = checksumOf(plain);
    if (badCheck) {
        // Flips one bit in each byte of the check.
        check = static_cast<unsigned short>(check ^ 0x0101);
    }
    putU16LE(plain, check);
    QByteArray out(1, static_cast<char>(0xAA));
    for (char c : plain) {
        const unsigned char b = static_cast<unsigned char>(c);
        // 0xAA is sent as 55 8A and 0x55 as 55 75. The start byte itself is never escaped.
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
    // The pair's midpoint is (sx/2, sy/2): the pose scaled by d and rotated by theta. The two
    // spots lie h either side of it along (cos, -sin).
    const double d = static_cast<double>(ceilingCal) * 0.14488289;
    const double c = std::cos(position.theta);
    const double s = std::sin(position.theta);
    const double sx = -2.0 * d * (position.x * c + position.y * s);
    const double sy = 2.0 * d * (position.x * s - position.y * c);
    const double h = 0.1; // half the distance between the two spots of a pair
    // Room 3 places readings 0 and 1, room 4 readings 2 and 3, and room 5 readings 4 and 5. Other
    // rooms leave all six at their defaults.
    const int pair = room - 3;
    QByteArray readings;
    for (int i = 0; i < 6; ++i) {
        // Defaults are spread along y 0.7 with magnitude 50. Reading 0 has x -0.8, which gives
        // lround(-26213.6) = -26214.
        double x = -0.8 + 0.3 * i, y = 0.7;
        unsigned mag = 50;
        if (i == 2 * pair) {
            x = sx / 2 - h * c;
            y = sy / 2 + h * s;
            mag = 1000;
        } else if (i == 2 * pair + 1) {
            x = sx / 2 + h * c;
            y = sy / 2 - h * s;
            mag = 900;
        }
        // Each reading is 8 bytes: id, x, y and magnitude, all little-endian.
        putU16LE(readings, static_cast<unsigned>(i < ids.size() ? ids[i] : defaultIds[i]));
        putU16LE(readings, static_cast<unsigned>(clamp16(x * 32767.0)) & 0xFFFF);
        putU16LE(readings, static_cast<unsigned>(clamp16(y * 32767.0)) & 0xFFFF);
        putU16LE(readings, mag);
    }
    return readings;
}

void Ns2::heard(const QByteArray& bytes) {
    _in.append(bytes);
    for (;;) {
        const int start = _in.indexOf(static_cast<char>(0xAA));
        if (start < 0) {
            // With no start byte, nothing in the buffer can begin a frame, so all of it is
            // dropped.
            _in.clear();
            return;
        }
        _in.remove(0, start);
        // Unescape what is there after the start byte.
        QByteArray plain;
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
            // The length is known once two plain bytes are in. The frame is complete at length + 4
            // plain bytes.
            if (plain.size() == 2) {
                length = at(plain, 0) | (at(plain, 1) << 8);
            }
            if (length >= 0 && plain.size() == length + 4) {
                complete = true;
                break;
            }
        }
        if (!complete) {
            // If the scan stopped before the buffered end, or the length exceeds 4096, the start
            // byte is dropped and the next one sought. Otherwise the partial frame waits for more
            // bytes.
            if (used < _in.size() || length > 4096) {
                _in.remove(0, 1); // broken: hunt for the next start byte
                continue;
            }
            return; // wait for more
        }
        _in.remove(0, used);
        const QByteArray body = plain.mid(2, length);
        const unsigned short read =
            static_cast<unsigned short>(at(plain, length + 2) | (at(plain, length + 3) << 8));
        // A bad frame is counted and discarded, since it was already removed, and scanning goes
        // on.
        if (read != checksumOf(plain.left(length + 2))) {
            ++_stats.badFrames;
            continue;
        }
        handle(body);
    }
}

QByteArray Ns2::response(const QByteArray& tags) const {
    // Every answer is a frame holding one tag 3 around the answer tags.
    return frame(tag(3, tags));
}

void Ns2::handle(const QByteArray& body) {
    eachTag(body, [this](int id, const QByteArray& value) {
        if (id == 2) {
            ++_stats.startupRequests;
            QByteArray answers;
            // Only the ids of the inner tags matter. Known ids are answered in request order, all
            // in one response.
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
                    // The number of set node ids, in one byte.
                    answers += tag(18, QByteArray(1, static_cast<char>(_stats.nodeIds.size())));
                    break;
                case 19: {
                    ++_stats.infoRequests;
                    QByteArray ids;
                    for (int node : _stats.nodeIds) {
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
            ++_stats.setRequests;
            int status = 0;
            // The next _failCount set requests get _failStatus instead of 0.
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
                    _stats.automaticReport = !v.isEmpty() && v[0] != 0;
                } else if (param == 19) {
                    _stats.nodeIds.clear();
                    // Ids are pairs of bytes, little-endian, and an odd trailing byte is ignored.
                    for (int i = 0; i + 1 < v.size(); i += 2) {
                        _stats.nodeIds.append(at(v, i) | (at(v, i + 1) << 8));
                    }
                } else if (param == 10 && v.size() == 4) {
                    // Bytes 00 C2 01 00 give 0x1C200, which is 115200.
                    baud = at(v, 0) | (at(v, 1) << 8) | (at(v, 2) << 16) |
                           (static_cast<unsigned>(at(v, 3)) << 24);
                    _stats.baudrate = static_cast<int>(baud);
                }
            });
            if (_statusless) {
                // In this mode the status tag 7 is replaced by tag 26.
                write(response(tag(26, "2.1")));
            } else {
                write(
                    response(tag(7, QByteArray(1, static_cast<char>(status)) + QByteArray(1, 0))));
            }
            if (baud != 0) {
                // baud stays 0 unless the change was applied.
                setSpeedLocked(baud); // after the answer, the sensor talks at the new speed
            }
        }
    });
}

bool Ns2::sendReport() {
    // The set node ids are used only when there are at least six.
    const QList<int> ids = _stats.nodeIds.size() >= 6 ? _stats.nodeIds : defaultIds;
    QByteArray readings = spotReadings(_position, _room, _ceilingCal, ids);
    if (_odd > 0) {
        --_odd;
        // Keeps five of the six readings (40 bytes) and sets the fifth magnitude to D0 07,
        // little-endian 0x07D0, which is 2000.
        readings.truncate(5 * 8);
        readings[4 * 8 + 6] = static_cast<char>(0xD0); // the unpaired fifth: magnitude 2000
        readings[4 * 8 + 7] = static_cast<char>(0x07);
    }
    QByteArray spots = tag(53, readings);
    if (takeShortPacket()) {
        // The tag-53 length then claims 8 bytes more than its value holds: 56 instead of 48 for
        // six readings.
        spots[1] = static_cast<char>(readings.size() + 8); // runs past the end of its report
    }
    // Tag 4 holds tag 38 with value 6, then the spot tag.
    const QByteArray body = tag(4, tag(38, QByteArray(1, 6)) + spots);
    return !sendFrame(frame(body), true).dropped;
}

// The same frame with the check of its unescaped body turned.
QByteArray Ns2::spoilCheck(const QByteArray& whole) const {
    // Unescapes everything after the start byte, drops the 2 length bytes and the 2 check bytes,
    // and rebuilds the frame with the check flipped.
    QByteArray plain;
    for (int i = 1; i < whole.size(); ++i) {
        if (at(whole, i) == 0x55 && i + 1 < whole.size()) {
            plain.append(static_cast<char>(at(whole, ++i) ^ 0x20));
        } else {
            plain.append(whole.at(i));
        }
    }
    return frame(plain.mid(2, plain.size() - 4), true);
}

bool Ns2::noiseMayHold(unsigned char byte) const {
    // Noise never holds the start byte or the escape byte, so it cannot open or bend a frame.
    return byte != 0xAA && byte != 0x55; // no start of a frame, no escape
}

} // namespace simnstar
