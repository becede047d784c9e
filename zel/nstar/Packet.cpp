/*
 * Builds command frames, checks answers and decodes report packets for the sensor's serial
 * protocol. A frame is a command byte, its total length and a checksum, then the payload; an
 * answer has a status byte first and passes when its bytes add up to 0xFF or 0x00. ReportReader
 * collects bytes, splits off one length-prefixed packet at a time, validates it and hands it to
 * decodeReport, whose spot and magnitude id lists set the packet layout. receiveReport feeds a
 * fresh reader through a read callback until one packet is complete or a read fails.
 */
#include "zel/nstar/Packet.h"

#include <cstring>

namespace zel {
namespace nstar {

unsigned char sum8(const unsigned char* data, size_t length) {
    unsigned char sum = 0;
    for (size_t i = 0; i < length; ++i) {
        sum = static_cast<unsigned char>(sum + data[i]);
    }
    return sum;
}

unsigned char checksum(const Bytes& frame) {
    unsigned char sum = 0;
    for (size_t i = 0; i < frame.size(); ++i) {
        // Index 2 is the checksum's own slot and is left out, so all bytes, checksum included, add
        // up to 0xFF: for 0x05 0x03 with no payload the sum is 8 and the checksum 0xF7.
        if (i != 2) {
            sum = static_cast<unsigned char>(sum + frame[i]);
        }
    }
    return static_cast<unsigned char>(0xFF - sum);
}

Bytes makeFrame(unsigned char command, const Bytes& payload) {
    Bytes frame(payload.size() + 3, 0);
    frame[0] = command;
    // The length byte counts the three header bytes too, so a one-byte payload gives 4.
    frame[1] = static_cast<unsigned char>(payload.size() + 3);
    for (size_t i = 0; i < payload.size(); ++i) {
        frame[3 + i] = payload[i];
    }
    frame[2] = checksum(frame);
    return frame;
}

Bytes getVersionFrame() {
    return makeFrame(command::GetVersion);
}

namespace {
// Big-endian and only the lowest 24 bits; a mask of 0x0C goes out as 00 00 0C.
void putU24(Bytes& out, unsigned value) {
    out.push_back(static_cast<unsigned char>(value >> 16));
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}
} // namespace

Bytes reportFlagsFrame(bool enable, unsigned spotMask, unsigned magnitudeMask, unsigned third) {
    Bytes payload{static_cast<unsigned char>(enable ? 1 : 0)};
    putU24(payload, spotMask);
    putU24(payload, magnitudeMask);
    // Only the low 16 bits of third are sent, high byte first, making a nine-byte payload and a
    // twelve-byte frame.
    payload.push_back(static_cast<unsigned char>(third >> 8));
    payload.push_back(static_cast<unsigned char>(third));
    return makeFrame(command::ReportFlags, payload);
}

Bytes singleReportFrame(unsigned room) {
    return makeFrame(command::SingleReport, {static_cast<unsigned char>(room)});
}

Bytes startContinuousReportFrame(unsigned room) {
    return makeFrame(command::StartContinuousReport, {static_cast<unsigned char>(room)});
}

Bytes stopContinuousReportFrame() {
    return makeFrame(command::StopContinuousReport);
}

Bytes baudRateFrame(unsigned speed) {
    // Any speed other than 1200, 19200 and 57600, 115200 among them, gets code 3.
    unsigned char code = 3;
    if (speed == 1200) {
        code = 0;
    } else if (speed == 19200) {
        code = 1;
    } else if (speed == 57600) {
        code = 2;
    }
    return makeFrame(command::BaudRate, {code});
}

Bytes getCeilingCalFrame(unsigned room) {
    return makeFrame(command::GetCeilingCal, {static_cast<unsigned char>(room)});
}

Bytes setCeilingCalFrame(unsigned room, float calibration) {
    Bytes payload(9, 0);
    payload[0] = static_cast<unsigned char>(room);
    // The calibration is divided by ceilingCalScale and written twice, little-endian;
    // readCeilingCal multiplies back and compares the two copies.
    const float value = calibration / ceilingCalScale;
    writeFloatLE(&payload[1], value);
    writeFloatLE(&payload[5], value);
    return makeFrame(command::SetCeilingCal, payload);
}

// Bits 0 to maxSpots minus 1 are taken in ascending order, the order decodeReport reads values in;
// 0x0C gives {2, 3}.
std::vector<int> idsFromMask(unsigned mask) {
    std::vector<int> ids;
    for (int id = 0; id < maxSpots; ++id) {
        if (mask & (1u << id)) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::string validate(const unsigned char* data, size_t length, size_t expected) {
    if (length == 0) {
        return "The packet length is zero";
    }
    if (data[0] != 0) {
        return "Error receving correct packet. Status: " + std::to_string(data[0]);
    }
    // A packet too short to hold its own length byte, or shorter than it says, is judged by the
    // bytes that are really there.
    const size_t stated = length >= 2 ? data[1] : length;
    // Both the length byte and the bytes really received must equal expected; a 4-byte answer
    // whose length byte says 5 is reported as length 5, a 2-byte answer as length 2.
    if (stated != expected || length != expected) {
        return "Length of packet " + std::to_string(length < expected ? length : stated) +
               " doesnt match the value of the length " + std::to_string(expected) +
               " passed to the function";
    }
    const unsigned char sum = sum8(data, length);
    if (sum != 0xFF && sum != 0x00) {
        return "Checksum error";
    }
    return {};
}

std::uint16_t readU16(const unsigned char* data) {
    return static_cast<std::uint16_t>((data[0] << 8) | data[1]);
}

std::int16_t readI16(const unsigned char* data) {
    return static_cast<std::int16_t>(readU16(data));
}

float readFloatLE(const unsigned char* data) {
    // Assembled byte by byte, so the result does not depend on the host's byte order.
    const std::uint32_t bits =
        static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
        (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void writeFloatLE(unsigned char* data, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 4; ++i) {
        data[i] = static_cast<unsigned char>(bits >> (8 * i));
    }
}

ReportKind decodeReport(const unsigned char* data, size_t length, const std::vector<int>& spotIds,
                        const std::vector<int>& magnitudeIds, PoseReport& pose,
                        SpotPositionReport& spots, MagnitudeReport& magnitudes,
                        std::string& error) {
    if (length < 4) {
        error = "Received unhandled packet";
        return ReportKind::Bad;
    }
    switch (data[3]) {
    case report::SpotPositions: {
        // Six bytes per configured spot id follow the 4-byte header, in id order: two ids make a
        // 16-byte packet. An id outside 0 to maxSpots still takes its six bytes but is not stored.
        if (length != 6 * spotIds.size() + 4) {
            error = "spot position report has invalid length";
            return ReportKind::Bad;
        }
        spots = SpotPositionReport();
        const unsigned char* p = data + 4;
        for (int id : spotIds) {
            if (id >= 0 && id < maxSpots) {
                spots.a[id] = readU16(p);
                spots.b[id] = readU16(p + 2);
                spots.c[id] = readU16(p + 4);
            }
            p += 6;
        }
        return ReportKind::SpotPositions;
    }
    case report::Magnitudes: {
        // Two bytes per magnitude id follow the 4-byte header, then four trailing bytes that are
        // not decoded.
        if (length != 2 * magnitudeIds.size() + 8) {
            error = "magnitude report has invalid length";
            return ReportKind::Bad;
        }
        magnitudes = MagnitudeReport();
        const unsigned char* p = data + 4;
        for (int id : magnitudeIds) {
            if (id >= 0 && id < maxSpots) {
                magnitudes.magnitude[id] = readU16(p);
            }
            p += 2;
        }
        return ReportKind::Magnitudes;
    }
    case report::Pose: {
        if (length < poseReportLength) {
            error = "pose report has invalid length";
            return ReportKind::Bad;
        }
        pose = PoseReport();
        // Mode byte 3 carries x and y with two good spots; any other value carries only r with
        // one.
        if (data[4] == 3) {
            pose.pose_x = readI16(data + 5);
            pose.pose_y = readI16(data + 7);
            pose.numGoodSpots = 2;
        } else {
            pose.r = readU16(data + 5);
            pose.numGoodSpots = 1;
        }
        // The factor is 1/8192, so a raw 16384 gives 2.0.
        pose.pose_theta = static_cast<float>(readI16(data + 9)) * 0.0001220703125f;
        pose.spot0_mag = readU16(data + 11);
        pose.spot1_mag = readU16(data + 13);
        return ReportKind::Pose;
    }
    case report::End:
        if (length < endReportLength) {
            error = "end of report has invalid length";
            return ReportKind::Bad;
        }
        // Byte 4 equal to 3 marks a report that goes on; anything else ends it, and ComImpl then
        // stops reading.
        return data[4] != 3 ? ReportKind::EndOfReport : ReportKind::ReportGoesOn;
    default:
        error = "Received unhandled packet";
        return ReportKind::Bad;
    }
}

void ReportReader::append(const unsigned char* data, size_t size) {
    // Once an error is held, bytes are refused; a fully consumed buffer is emptied first so it
    // does not keep growing.
    if (hasError() || size == 0) {
        return;
    }
    if (m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
    m_buffer.insert(m_buffer.end(), data, data + size);
}

size_t ReportReader::wanted() const {
    if (held() < 3) {
        return 3 - held();
    }
    const size_t length = m_buffer[m_offset + 1];
    // With the header held, it asks for the rest of the stated length: length byte 16 and 3 held
    // bytes want 13. When enough is held it still returns 1, so a caller never reads zero bytes.
    return length > held() ? length - held() : 1;
}

std::string ReportReader::cutText() const {
    return held() < 3 ? "Error reading the first 3 bytes of packet"
                      : "Error reading rest of packet";
}

ReportReader::Result ReportReader::next(Received& out) {
    if (hasError()) {
        out = Received();
        out.errors.push_back(m_error);
        return Result::Error;
    }
    if (held() < 3) {
        return Result::NeedMore;
    }
    const unsigned char* packet = m_buffer.data() + m_offset;
    const size_t length = packet[1];
    // A length of 2 or less cannot hold a packet and would never move the offset; it becomes the
    // held error, which the recursive call reports.
    if (length <= 2) {
        m_error = "Invalid packet length: " + std::to_string(length);
        return next(out);
    }
    if (held() < length) {
        return Result::NeedMore;
    }
    // The offset moves past the packet before it is checked, so a bad packet is skipped and not
    // read again.
    m_offset += length;
    out = Received();
    const std::string problem = validate(packet, length, length);
    if (!problem.empty()) {
        out.errors.push_back(problem);
        out.errors.push_back("Packet has errors");
        return Result::Error;
    }
    std::string error;
    out.kind = decodeReport(packet, length, m_spotIds, m_magnitudeIds, out.pose, out.spots,
                            out.magnitudes, error);
    if (out.kind == ReportKind::Bad) {
        out.errors.push_back(error);
        return Result::Error;
    }
    return Result::Report;
}

Received receiveReport(const ReadFunction& read, const std::vector<int>& spotIds,
                       const std::vector<int>& magnitudeIds) {
    // A new reader per call, fed exactly the bytes it wants, so reading stops at the end of one
    // packet and takes nothing of the next.
    ReportReader reader(spotIds, magnitudeIds);
    Received r;
    unsigned char bytes[256]; // the length is one byte
    while (reader.next(r) == ReportReader::Result::NeedMore) {
        const size_t n = reader.wanted();
        if (!read(bytes, n)) {
            // A failed read returns a fresh Received carrying only the text for where the packet
            // was cut.
            r = Received();
            r.errors.push_back(reader.cutText());
            return r;
        }
        reader.append(bytes, n);
    }
    return r;
}

} // namespace nstar
} // namespace zel
