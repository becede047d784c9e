/*
 * Encodes and decodes the scanner's text protocol. Values are written as 6-bit characters offset
 * by 0x30, each line ends in a one-character sum, and a reply is an echo line, a status line, data
 * lines and an empty line. Reader buffers raw bytes, and next() cuts out one whole reply at a time
 * while checking every sum, so callers may feed it the stream in any pieces. decodeScan and
 * decodeParameters turn a finished Reply into a Scan or Parameters, and the encode functions build
 * the same forms in the other direction. endOfReply finds a reply's end in raw bytes without a
 * Reader.
 */
#include "zel/scip/Protocol.h"

#include <algorithm>
#include <cstdio>

namespace zel::scip {

namespace {

// An echo starting with VV, PP or II marks a reply whose lines are key:value text ending in ';'.
bool isParameterReply(const std::string& echo) {
    return echo.rfind("VV", 0) == 0 || echo.rfind("PP", 0) == 0 || echo.rfind("II", 0) == 0;
}

// A data line's sum; a parameter line's sum may leave out its closing ';'.
bool sumMatches(const std::string& line, bool parameterLine) {
    // Callers pass lines of at least two characters, so textSize is at least 1.
    const std::size_t textSize = line.size() - 1;
    const char sum = line.back();
    if (checksum(line.data(), textSize) == sum) {
        return true;
    }
    // Example: for the line "DMIN:20;" followed by its sum, a sum over either "DMIN:20;" or
    // "DMIN:20" is accepted.
    return parameterLine && textSize > 0 && line[textSize - 1] == ';' &&
           checksum(line.data(), textSize - 1) == sum;
}

bool parseLong(const std::string& text, long& value) {
    // At most 9 characters keep v within a 32-bit long, since 999999999 is below 2^31. A lone "-"
    // and a '+' sign are rejected.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    long v = 0;
    std::size_t i = 0;
    const bool negative = text[0] == '-';
    if (negative) {
        i = 1;
    }
    if (i == text.size()) {
        return false;
    }
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        v = v * 10 + (text[i] - '0');
    }
    value = negative ? -v : v;
    return true;
}

std::string digits(int value, int width) {
    int limit = 1;
    for (int i = 0; i < width; ++i) {
        limit *= 10;
    }
    // Out-of-range values are clamped so the text never grows past its width, e.g. digits(12345,
    // 4) gives "9999", digits(-3, 2) gives "00" and digits(44, 4) gives "0044".
    value = std::clamp(value, 0, limit - 1);
    char text[16];
    std::snprintf(text, sizeof text, "%0*d", width, value);
    return text;
}

} // namespace

char checksum(const char* data, std::size_t size) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < size; ++i) {
        sum += static_cast<unsigned char>(data[i]);
    }
    // Only the low 6 bits of the byte sum count, so the sum character lies between '0' and 'o'.
    // For example, "00" sums to 0x60, whose low bits 0x20 give 'P'.
    return static_cast<char>((sum & 0x3F) + 0x30);
}

// Big-endian 6-bit groups, e.g. "1Dh" is 1, 20 and 56, so 1 * 4096 + 20 * 64 + 56 = 5432. value is
// left unchanged when a character is out of range.
bool decodeValue(const char* data, int chars, long& value) {
    long v = 0;
    for (int i = 0; i < chars; ++i) {
        const int c = static_cast<unsigned char>(data[i]) - 0x30;
        if (c < 0 || c > 0x3F) {
            return false;
        }
        v = (v << 6) | c;
    }
    value = v;
    return true;
}

// The inverse of decodeValue, so encodeValue(5432, 3) gives "1Dh"; bits above chars * 6 are
// dropped.
std::string encodeValue(long value, int chars) {
    std::string text(static_cast<std::size_t>(chars), '0');
    for (int i = chars - 1; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = static_cast<char>((value & 0x3F) + 0x30);
        value >>= 6;
    }
    return text;
}

long stampInterval(long later, long earlier) {
    // The remainder is brought into [0, StampModulus), so a later stamp that wrapped past the
    // modulus still gives a positive interval.
    const long d = (later - earlier) % StampModulus;
    return d < 0 ? d + StampModulus : d;
}

void Reader::append(const char* data, std::size_t size) {
    if (hasError()) {
        return;
    }
    // Once every buffered byte has been returned, the buffer is emptied before appending rather
    // than grown.
    if (m_offset > 0 && m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
    m_buffer.append(data, size);
}

Reader::Result Reader::fail(const std::string& reason) {
    m_error = reason;
    // The buffer is dropped, since its position in the stream is no longer known.
    m_buffer.clear();
    m_offset = 0;
    return Result::Error;
}

Reader::Result Reader::next(Reply& out) {
    if (hasError()) {
        return Result::Error;
    }
    // A reply is taken whole or not at all: lines are looked at from m_offset each time, so a
    // reply cut in the middle is read again once the rest has come.
    std::size_t pos = m_offset;
    Reply reply;
    // Parsing restarts at stage 0 on each call, which is why m_offset only moves once a whole
    // reply has been found.
    int stage = 0; // 0 echo, 1 status, 2 data
    for (;;) {
        const std::size_t end = m_buffer.find('\n', pos);
        if (end == std::string::npos) {
            // An unfinished line that is already too long fails without waiting for its LF.
            if (m_buffer.size() - pos > MaxLineLength) {
                return fail("line longer than " + std::to_string(MaxLineLength) + " bytes");
            }
            return Result::NeedMore;
        }
        if (end - pos > MaxLineLength) {
            return fail("line longer than " + std::to_string(MaxLineLength) + " bytes");
        }
        std::string line = m_buffer.substr(pos, end - pos);
        pos = end + 1;
        if (stage == 0) {
            if (line.empty()) {
                return fail("empty line where a reply should begin");
            }
            // The echo must be printable ASCII.
            for (char c : line) {
                if (c < 0x20 || c > 0x7E) {
                    return fail("bad byte in the echo of a reply");
                }
            }
            reply.echo = std::move(line);
            stage = 1;
        } else if (stage == 1) {
            if (line.size() != 3) {
                return fail("bad status line in the reply to " + reply.echo);
            }
            // The status line is two characters and their sum.
            if (checksum(line.data(), 2) != line[2]) {
                return fail("check sum error in the status of the reply to " + reply.echo);
            }
            reply.status = line.substr(0, 2);
            stage = 2;
        } else if (line.empty()) {
            // Compact what the returned replies leave behind, once it is more than half.
            m_offset = pos;
            // Example: an offset of 5000 in a buffer of 8000 bytes is erased, while 5000 in 12000
            // bytes is kept.
            if (m_offset > 4096 && m_offset * 2 > m_buffer.size()) {
                m_buffer.erase(0, m_offset);
                m_offset = 0;
            }
            out = std::move(reply);
            return Result::Reply;
        } else {
            if (line.size() < 2) {
                return fail("data line without data in the reply to " + reply.echo);
            }
            const bool parameters = isParameterReply(reply.echo);
            if (!sumMatches(line, parameters)) {
                return fail("check sum error in line " + std::to_string(reply.lines.size() + 1) +
                            " of the reply to " + reply.echo);
            }
            // Tested before the push, so a reply holds at most MaxLinesPerReply lines.
            if (reply.lines.size() == MaxLinesPerReply) {
                return fail("more than " + std::to_string(MaxLinesPerReply) +
                            " lines in the reply to " + reply.echo);
            }
            // Drops the sum and then, in a parameter reply, the ';'.
            line.pop_back();
            if (parameters && !line.empty() && line.back() == ';') {
                line.pop_back();
            }
            reply.lines.push_back(std::move(line));
        }
    }
}

// The inverse of Reader::next. With parameterLines, the ';' is written inside the summed text.
std::string encodeReply(const Reply& reply, bool parameterLines) {
    std::string out = reply.echo + '\n';
    out += reply.status;
    out += checksum(reply.status);
    out += '\n';
    for (const std::string& line : reply.lines) {
        out += line;
        if (parameterLines) {
            out += ';';
        }
        out += checksum(line);
        out += '\n';
    }
    out += '\n';
    return out;
}

std::vector<std::string> splitData(const std::string& data) {
    std::vector<std::string> lines;
    // The last line holds what is left over; empty data gives no lines.
    for (std::size_t i = 0; i < data.size(); i += MaxDataPerLine) {
        lines.push_back(data.substr(i, MaxDataPerLine));
    }
    return lines;
}

std::string request(const std::string& command) {
    return command + '\n';
}

// Example: kind 'D', steps 0 to 1080, cluster 1, skip 0 and 0 scans give "MD0000108001000" and an
// LF.
std::string measurementRequest(char kind, int first, int last, int cluster, int skip, int scans) {
    std::string text = "M";
    text += kind;
    text += digits(first, 4) + digits(last, 4) + digits(cluster, 2) + digits(skip, 1) +
            digits(scans, 2);
    return request(text);
}

std::size_t endOfReply(const std::string& stream, const std::string& command) {
    const std::string echo = command + '\n';
    for (std::size_t at = stream.find(echo); at != std::string::npos;
         at = stream.find(echo, at + 1)) {
        // Only a match at the start of a line counts, so the same text inside another line is
        // passed over.
        if (at != 0 && stream[at - 1] != '\n') {
            continue;
        }
        const std::size_t end = stream.find("\n\n", at + echo.size());
        // The first line-start match decides: if its empty line has not yet arrived, the result is
        // npos even if later matches exist.
        return end == std::string::npos ? std::string::npos : end + 2;
    }
    return std::string::npos;
}

std::string decodeScan(const Reply& reply, int distanceChars, bool withIntensity, Scan& out) {
    if (reply.lines.empty()) {
        return "no time stamp in the reply to " + reply.echo;
    }
    const std::string& stampLine = reply.lines.front();
    // The first line must be a 4-character time stamp; the data lines that follow are joined
    // before being cut into values.
    if (stampLine.size() != 4 || !decodeValue(stampLine.data(), 4, out.timestamp)) {
        return "bad time stamp in the reply to " + reply.echo;
    }
    std::string data;
    for (std::size_t i = 1; i < reply.lines.size(); ++i) {
        data += reply.lines[i];
    }
    // A value is distanceChars characters, plus 3 for the intensity, e.g. 3 or 6.
    const int width = distanceChars + (withIntensity ? 3 : 0);
    if (data.size() % static_cast<std::size_t>(width) != 0) {
        return std::to_string(data.size()) + " data characters are no whole number of values of " +
               std::to_string(width) + " in the reply to " + reply.echo;
    }
    const std::size_t count = data.size() / static_cast<std::size_t>(width);
    out.distances.assign(count, 0);
    out.intensities.assign(withIntensity ? count : 0, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const char* value = data.data() + i * static_cast<std::size_t>(width);
        long intensity = 0;
        if (!decodeValue(value, distanceChars, out.distances[i]) ||
            (withIntensity && !decodeValue(value + distanceChars, 3, intensity))) {
            return "bad character in value " + std::to_string(i) + " of the reply to " + reply.echo;
        }
        if (withIntensity) {
            // A 3-character intensity can reach 2^18 - 1, so it is clamped to fit unsigned short.
            out.intensities[i] = static_cast<unsigned short>(std::min(intensity, 65535L));
        }
    }
    return {};
}

std::string decodeKeyValues(const Reply& reply, std::map<std::string, std::string>& out) {
    for (const std::string& line : reply.lines) {
        // Split at the first colon, so a value may itself hold colons or be empty; a repeated key
        // keeps its last value.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            return "parameter line without a key: " + line;
        }
        out[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return {};
}

std::string decodeParameters(const Reply& reply, Parameters& out) {
    std::map<std::string, std::string> values;
    std::string error = decodeKeyValues(reply, values);
    if (!error.empty()) {
        return error;
    }
    long numbers[7] = {};
    const char* keys[7] = {"DMIN", "DMAX", "ARES", "AMIN", "AMAX", "AFRT", "SCAN"};
    // All seven keys are required, while MODL is optional and becomes empty when absent.
    for (int i = 0; i < 7; ++i) {
        const auto found = values.find(keys[i]);
        if (found == values.end()) {
            return std::string("no ") + keys[i] + " among the device parameters";
        }
        if (!parseLong(found->second, numbers[i])) {
            return std::string("bad ") + keys[i] + " value: " + found->second;
        }
    }
    Parameters p;
    p.model = values["MODL"];
    p.minDistance = numbers[0];
    p.maxDistance = numbers[1];
    p.resolution = static_cast<int>(numbers[2]);
    p.firstStep = static_cast<int>(numbers[3]);
    p.lastStep = static_cast<int>(numbers[4]);
    p.frontStep = static_cast<int>(numbers[5]);
    p.rpm = static_cast<int>(numbers[6]);
    // Step numbers travel as four digits; the angle of a step divides by the resolution.
    if (p.resolution <= 0 || p.firstStep < 0 || p.firstStep > p.lastStep || p.lastStep > 9999 ||
        p.minDistance < 0 || p.maxDistance < p.minDistance || p.rpm <= 0) {
        return "device parameters out of range";
    }
    out = p;
    return {};
}

std::vector<std::string> parameterLines(const Parameters& p) {
    // The key:value lines for encodeReply with parameterLines true, in the keys decodeParameters
    // reads.
    return {"MODL:" + p.model,
            "DMIN:" + std::to_string(p.minDistance),
            "DMAX:" + std::to_string(p.maxDistance),
            "ARES:" + std::to_string(p.resolution),
            "AMIN:" + std::to_string(p.firstStep),
            "AMAX:" + std::to_string(p.lastStep),
            "AFRT:" + std::to_string(p.frontStep),
            "SCAN:" + std::to_string(p.rpm)};
}

std::string statusText(const std::string& status) {
    // Only names the code, with no table of meanings.
    return "the scanner answered status " + status;
}

} // namespace zel::scip
