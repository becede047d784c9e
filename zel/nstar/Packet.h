#pragma once
// Frames of the sensor's command protocol, without any I/O: the host's commands, the answer
// check and the decoding of report packets. Shared by the link, the simulator and the fuzzer.
//
// Frame: byte 0 command (host) or status (sensor, 0 = good), byte 1 total length including the
// three header bytes, byte 2 checksum, then the payload. The 8-bit sum of a whole frame is 0xFF.
// Integers are big-endian, floats IEEE single little-endian.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zel {
namespace nstar {

using Bytes = std::vector<unsigned char>;

namespace command {
enum : unsigned char {
    GetVersion = 0x00,
    ReportFlags = 0x02,
    SingleReport = 0x03,
    StartContinuousReport = 0x04,
    StopContinuousReport = 0x05,
    BaudRate = 0x09,
    GetCeilingCal = 0x0A,
    SetCeilingCal = 0x0B,
};
} // namespace command

namespace report {
enum : unsigned char {
    SpotPositions = 3,
    Magnitudes = 4,
    Pose = 5,
    End = 6,
};
} // namespace report

constexpr int maxSpots = 20;                // spot ids 0 to 19
constexpr float ceilingCalScale = 18918.0f; // the sensor takes the calibration divided by this
constexpr size_t poseReportLength = 15;     // bytes 4-14 carry the pose
constexpr size_t endReportLength = 5;       // byte 4 tells whether the report ended

struct PoseReport {
    std::int16_t pose_x = 0; // mm
    std::int16_t pose_y = 0; // mm
    std::uint16_t r = 0;
    float pose_theta = 0.0f; // rad
    std::uint16_t numGoodSpots = 0;
    std::uint16_t spot0_mag = 0;
    std::uint16_t spot1_mag = 0;
    std::uint32_t sequenceNumber = 0;
    int room = 0;
};

struct SpotPositionReport {
    std::uint16_t a[maxSpots] = {};
    std::uint16_t b[maxSpots] = {};
    std::uint16_t c[maxSpots] = {};
};

struct MagnitudeReport {
    std::uint16_t magnitude[maxSpots] = {};
};

// 8-bit sum of the bytes.
unsigned char sum8(const unsigned char* data, size_t length);
// The host's checksum: 0xFF minus the 8-bit sum of every other byte of the frame.
unsigned char checksum(const Bytes& frame);

// A command frame with the given payload: length and checksum filled in.
Bytes makeFrame(unsigned char command, const Bytes& payload = {});
Bytes getVersionFrame();
Bytes reportFlagsFrame(bool enable, unsigned spotMask, unsigned magnitudeMask, unsigned third);
Bytes singleReportFrame(unsigned room);
Bytes startContinuousReportFrame(unsigned room);
Bytes stopContinuousReportFrame();
// 1200 sends code 0, 19200 code 1, 57600 code 2, anything else code 3 (115200).
Bytes baudRateFrame(unsigned speed);
Bytes getCeilingCalFrame(unsigned room);
// The calibration goes out as calibration / 18918, twice.
Bytes setCeilingCalFrame(unsigned room, float calibration);

// The ids of the set bits 0-19, ascending.
std::vector<int> idsFromMask(unsigned mask);

// Checks an answer or report against the length the caller expects. Empty when good, else the
// reason: "The packet length is zero", "Error receving correct packet. Status: N", "Length of
// packet N doesnt match the value of the length M passed to the function", "Checksum error".
std::string validate(const unsigned char* data, size_t length, size_t expected);

std::uint16_t readU16(const unsigned char* data);
std::int16_t readI16(const unsigned char* data);
float readFloatLE(const unsigned char* data);
void writeFloatLE(unsigned char* data, float value);

// What a validated report packet holds.
enum class ReportKind {
    Pose,          // pose filled (sequence number and room are the caller's)
    SpotPositions, // spots filled
    Magnitudes,    // magnitudes filled
    EndOfReport,   // the report is over
    ReportGoesOn,  // an end-of-report packet that says the report continues
    Bad,           // error holds the reason
};

// Decodes one validated report packet of the given length (byte 3 is its type). Every field is
// read only after the length has been checked, so a short packet never reads past its data.
ReportKind decodeReport(const unsigned char* data, size_t length, const std::vector<int>& spotIds,
                        const std::vector<int>& magnitudeIds, PoseReport& pose,
                        SpotPositionReport& spots, MagnitudeReport& magnitudes, std::string& error);

struct Received {
    ReportKind kind = ReportKind::Bad;
    PoseReport pose;
    SpotPositionReport spots;
    MagnitudeReport magnitudes;
    std::vector<std::string> errors; // in the order they happened
};

// Report packets out of a byte stream, without I/O: append what was read, take the next packet,
// checked and decoded. A packet is its three header bytes and the rest its length byte announces.
// A length byte of 2 or less leaves no way to tell where the next packet begins: from there the
// reader stays in error. A packet that is framed right but fails the check or its decoding is an
// Error as well, and the reader goes on with the packet after it.
class ReportReader {
public:
    enum class Result { Report, NeedMore, Error };

    ReportReader(std::vector<int> spotIds, std::vector<int> magnitudeIds)
        : m_spotIds(std::move(spotIds)), m_magnitudeIds(std::move(magnitudeIds)) {}

    void append(const unsigned char* data, size_t size);
    // Report: out holds the decoded packet; Error: out.errors says why (kind Bad).
    Result next(Received& out);
    bool hasError() const { return !m_error.empty(); }

    // How many bytes a line may be asked for without reading past the packet being read.
    size_t wanted() const;
    // Why a line that ends here leaves the packet begun incomplete.
    std::string cutText() const;

private:
    size_t held() const { return m_buffer.size() - m_offset; }

    std::vector<int> m_spotIds;
    std::vector<int> m_magnitudeIds;
    Bytes m_buffer;
    size_t m_offset = 0;
    std::string m_error;
};

// Reads exactly length bytes into buffer; false when fewer came.
using ReadFunction = std::function<bool(unsigned char* buffer, size_t length)>;

// Reads one report packet (header, then the rest its length byte announces), checks and decodes
// it: a ReportReader fed from read, which is never asked for a byte past the packet.
Received receiveReport(const ReadFunction& read, const std::vector<int>& spotIds,
                       const std::vector<int>& magnitudeIds);

} // namespace nstar
} // namespace zel
