#pragma once
// The laser scanner's command protocol (SCIP 2.0) without any I/O: requests out as bytes, bytes in
// as replies, and the decoding of replies into scans and parameters. Shared by the driver, the
// simulator, the fuzzer and the tests.
//
// A request is one ASCII line ended by LF. A reply is a block of lines, each ended by LF:
//   echo     the request line as the scanner received it
//   status   two characters and their check-sum character ("00" success, "99" one scan of a
//            running measurement, anything else an error code of the request)
//   data     any number of lines: up to 64 data characters and their check-sum character
//   (empty)  one empty line ends the block
// Check sum of a line: (sum of its bytes before the sum character) & 0x3F, plus 0x30. The
// parameter lines of VV, PP and II end in ";" and the sum; firmware differs on whether the sum
// covers the ";", so both are accepted there (and only there).
// Numbers: each character carries 6 bits (byte - 0x30), the most significant first. Distances are
// millimetres in three characters (MD, ME, GD) or two (MS); ME follows each distance with a
// three-character intensity; a time stamp is four characters of milliseconds that wrap at 2^24.
// A value may be split across two data lines: the data of all lines are joined before decoding.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace zel::scip {

constexpr int MaxDataPerLine = 64;
// Longest line the reader takes: a data line is 64 characters and its sum, an echo a command of at
// most 15 characters, ';' and a string of at most 16; parameter lines carry texts of the maker.
constexpr std::size_t MaxLineLength = 96;
// Most lines of one reply: the largest scan of the protocol (step numbers are four characters)
// with distance and intensity is 10000 * 6 characters, 938 lines.
constexpr std::size_t MaxLinesPerReply = 1024;
constexpr long StampModulus = 1L << 24;

// The check-sum character of the bytes.
char checksum(const char* data, std::size_t size);
inline char checksum(const std::string& text) {
    return checksum(text.data(), text.size());
}

// Value of chars characters (1 to 4); false when one of them is outside 0x30..0x6F.
bool decodeValue(const char* data, int chars, long& value);
// The value (taken modulo 64^chars) as chars characters.
std::string encodeValue(long value, int chars);

// Milliseconds from the earlier time stamp to the later one, taken modulo 2^24 so a stamp that
// wrapped never gives a negative interval.
long stampInterval(long later, long earlier);

// One reply as read off the line: sums checked, sum characters and LFs removed.
struct Reply {
    std::string echo;
    std::string status;             // two characters
    std::vector<std::string> lines; // data lines
};

// Incremental reader of the scanner's byte stream: append whatever arrived, then call next() until
// it stops returning Result::Reply. Once it has reported an error it stays in error: a reply that
// lost a byte cannot be told from the next one, so the caller restarts the exchange.
class Reader {
public:
    enum class Result { Reply, NeedMore, Error };

    void append(const char* data, std::size_t size);
    Result next(Reply& out);

    bool hasError() const { return !m_error.empty(); }
    const std::string& errorString() const { return m_error; }
    // Bytes received but not yet part of a returned reply.
    std::size_t buffered() const { return m_buffer.size() - m_offset; }

private:
    Result fail(const std::string& reason);

    std::string m_buffer;
    std::size_t m_offset = 0;
    std::string m_error;
};

// The reply in bytes as a scanner sends it, sums added; data lines are taken as they are. With
// parameterLines each data line is written "text;sum" with the sum over the text.
std::string encodeReply(const Reply& reply, bool parameterLines = false);
// Data characters cut into lines of at most 64.
std::vector<std::string> splitData(const std::string& data);

// Requests, each one line with its LF.
std::string request(const std::string& command); // "VV", "PP", "II", "BM", "QT", "RS", "SCIP2.0"
// "MD", "MS" or "ME" (kind 'D', 'S', 'E') over steps first..last, cluster steps per value, skip
// scans left out between two sent, scans to send (0: endless); every number is cut to its field.
std::string measurementRequest(char kind, int first, int last, int cluster, int skip, int scans);
// Where the reply to command ends in a stream that may begin with anything (the tail of a scan of
// a measurement that was running): the offset just after the reply's empty line, or npos while
// the stream holds no complete reply to it. For re-synchronising after a stop request.
std::size_t endOfReply(const std::string& stream, const std::string& command);

// One scan of a measurement reply.
struct Scan {
    long timestamp = 0;                      // milliseconds, 24 bits
    std::vector<long> distances;             // millimetres
    std::vector<unsigned short> intensities; // empty unless read with distances
};

// Decodes the data lines of a measurement or single-scan reply: a time-stamp line, then the
// values (distanceChars 2 or 3 characters each; with intensity a 3-character intensity after
// each distance, above 65535 cut to 65535). Empty when good, else the reason.
std::string decodeScan(const Reply& reply, int distanceChars, bool withIntensity, Scan& out);

// The device parameters from PP.
struct Parameters {
    std::string model;
    long minDistance = 0; // DMIN, mm
    long maxDistance = 0; // DMAX, mm
    int resolution = 0;   // ARES, steps per full turn
    int firstStep = 0;    // AMIN
    int lastStep = 0;     // AMAX
    int frontStep = 0;    // AFRT
    int rpm = 0;          // SCAN, turns per minute
};

// "KEY:value" parameter lines into a map; empty when good, else the reason.
std::string decodeKeyValues(const Reply& reply, std::map<std::string, std::string>& out);
// The PP reply; empty when good, else the reason (a missing key, or a value out of range).
std::string decodeParameters(const Reply& reply, Parameters& out);
// The PP reply's data lines for the parameters, as a scanner sends them.
std::vector<std::string> parameterLines(const Parameters& parameters);

// A short text for a status code that is not success.
std::string statusText(const std::string& status);

} // namespace zel::scip
