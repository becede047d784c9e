/*
 * Models the scanner as a pure state machine driven by the caller's clock. receive() buffers
 * request bytes, splits them into lines and has handle() answer each one. A valid measurement
 * request stores its step range, cluster, kind, echo, scan count and period. due() then turns each
 * elapsed period into a scanBlock() until the count runs out or a stop arrives. The fault counters
 * are used up one at a time: refusals in handle(), and short scans and cut lines in scanBlock().
 * Time stamps count milliseconds from a set start, wrapping at StampModulus.
 */
#include "sim/scanner/ScannerDevice.h"

#include <algorithm>

namespace simscanner {

using zel::scip::Reply;

namespace {

// Reads count decimal digits starting at at. It fails if the text is too short or holds any
// non-digit, and leaves value untouched on failure. For example, digits 2..5 of "MD0044072501000"
// give 44.
bool parseDigits(const std::string& text, std::size_t at, std::size_t count, int& value) {
    if (text.size() < at + count) {
        return false;
    }
    int v = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        v = v * 10 + (text[i] - '0');
    }
    value = v;
    return true;
}

std::string statusOnly(const std::string& echo, const std::string& status) {
    return zel::scip::encodeReply(Reply{echo, status, {}});
}

// Gives the last two decimal digits, zero-padded: 7 gives "07" and 123 gives "23".
std::string twoDigits(int value) {
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) +
           static_cast<char>('0' + value % 10);
}

} // namespace

zel::scip::Parameters ScannerDevice::defaultParameters() {
    zel::scip::Parameters p;
    p.model = "SIM-04LX(simulated scanner)";
    p.minDistance = 20;
    p.maxDistance = 5600;
    p.resolution = 1024;
    p.firstStep = 44;
    p.lastStep = 725;
    p.frontStep = 384;
    p.rpm = 600;
    return p;
}

ScannerDevice::ScannerDevice(const zel::scip::Parameters& parameters) : m_parameters(parameters) {}

void ScannerDevice::setStampStart(long ms, Clock::time_point now) {
    m_stampStart = ms;
    m_stampZero = now;
}

long ScannerDevice::stamp(Clock::time_point now) const {
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - m_stampZero).count());
    // For example, a start of 100 and 2500 ms elapsed give a stamp of 2600.
    return (m_stampStart + ms) % zel::scip::StampModulus;
}

void ScannerDevice::reset() {
    // Fault counters and stats survive a reset.
    m_pending.clear();
    m_measuring = false;
}

void ScannerDevice::cutLines(int count) {
    m_cutLines += count;
}

void ScannerDevice::shortScans(int count, int points) {
    m_shortScans += count;
    // Any points value is clamped to 0 or 1, so 5 becomes 1.
    m_shortPoints = std::clamp(points, 0, 1);
}

void ScannerDevice::refuseMeasurements(int count) {
    m_refusals += count;
}

std::string ScannerDevice::receive(const char* data, std::size_t size, Clock::time_point now) {
    m_pending.append(data, size);
    std::string out;
    for (;;) {
        // Either CR or LF ends a line. A CRLF pair is consumed as one terminator, and an LF that
        // arrives in a later call than its CR yields an empty line, which is skipped.
        const std::size_t end = m_pending.find_first_of("\r\n");
        if (end == std::string::npos) {
            break;
        }
        const std::string line = m_pending.substr(0, end);
        std::size_t next = end + 1;
        if (m_pending[end] == '\r' && next < m_pending.size() && m_pending[next] == '\n') {
            ++next;
        }
        m_pending.erase(0, next);
        if (!line.empty()) {
            out += handle(line, now);
        }
    }
    // A line longer than any request is noise: drop it rather than hold it for ever.
    if (m_pending.size() > 256) {
        m_pending.clear();
    }
    return out;
}

std::string ScannerDevice::handle(const std::string& line, Clock::time_point now) {
    const std::size_t semicolon = line.find(';');
    const std::string command = line.substr(0, semicolon);
    // The tag keeps its semicolon and everything after it, and neither is part of command.
    const std::string tag = semicolon == std::string::npos ? std::string() : line.substr(semicolon);
    const auto is = [&](const char* name) { return command.rfind(name, 0) == 0; };

    // RS is answered and counted just like QT.
    if (command == "QT" || command == "RS") {
        ++m_stats.stopRequests;
        m_measuring = false;
        return statusOnly(line, "00");
    }
    // A measurement request that handle() turns down is counted in neither measurementRequests nor
    // otherRequests; only an accepted one counts, at 527.
    const bool measurement = is("MD") || is("MS") || is("ME");
    if (!measurement) {
        ++m_stats.otherRequests;
    }
    if (command == "SCIP2.0") {
        return statusOnly(line, "0E");
    }
    if (command == "BM") {
        return statusOnly(line, "00");
    }
    if (command == "VV") {
        return zel::scip::encodeReply(Reply{line,
                                            "00",
                                            {"VEND:valdrimo", "PROD:" + m_parameters.model,
                                             "FIRM:1.0.0", "PROT:SCIP 2.0", "SERI:S0000001"}},
                                      true);
    }
    if (command == "PP") {
        return zel::scip::encodeReply(Reply{line, "00", zel::scip::parameterLines(m_parameters)},
                                      true);
    }
    if (command == "II") {
        return zel::scip::encodeReply(
            Reply{line,
                  "00",
                  {"MODL:" + m_parameters.model,
                   std::string("LASR:") + (m_measuring ? "ON" : "OFF"),
                   "SCSP:" + std::to_string(m_parameters.rpm), "MESM:Normal", "SBPS:USB",
                   "TIME:" + zel::scip::encodeValue(stamp(now), 4), "STAT:Sensor works well."}},
            true);
    }
    // Any other command gets status 0E.
    if (!measurement) {
        return statusOnly(line, "0E");
    }
    int first = 0, last = 0, cluster = 0, skip = 0, scans = 0;
    // The command must be 15 characters: two letters, first (4), last (4), cluster (2), skip (1),
    // scans (2). "MD0044072501000" asks for steps 44 to 725, cluster 1, no skip and endless scans.
    if (command.size() != 15 || !parseDigits(command, 2, 4, first) ||
        !parseDigits(command, 6, 4, last) || !parseDigits(command, 10, 2, cluster) ||
        !parseDigits(command, 12, 1, skip) || !parseDigits(command, 13, 2, scans)) {
        return statusOnly(line, "01");
    }
    // A range outside the scanner's steps gives 04 before a reversed range is checked and gets 05.
    if (first < m_parameters.firstStep || last > m_parameters.lastStep) {
        return statusOnly(line, "04");
    }
    if (first > last) {
        return statusOnly(line, "05");
    }
    // A refusal uses up its count only on a request that is otherwise valid.
    if (m_refusals > 0) {
        --m_refusals;
        return statusOnly(line, "0M"); // as a scanner whose laser has failed
    }
    m_first = first;
    m_last = last;
    // A cluster of 00 counts as 1.
    m_cluster = std::max(cluster, 1);
    // The second letter, D, S or E, sets the value width and whether intensities follow.
    m_kind = command[1];
    ++m_stats.measurementRequests;
    // The first 13 characters leave out the scan count; scanBlock() appends the count still left.
    m_echo = command.substr(0, 13);
    m_tag = tag;
    m_left = scans;
    m_measuring = true;
    // 60 000 000 µs a minute over rpm, times skip + 1. At 600 rpm that is 100 000 µs with skip 0,
    // or 300 000 µs with skip 2. The first scan falls due one period after the request.
    m_period = std::chrono::microseconds(60'000'000LL * (skip + 1) / m_parameters.rpm);
    m_next = now + m_period;
    return statusOnly(line, "00");
}

std::string ScannerDevice::scanBlock(Clock::time_point now) {
    const int width = m_kind == 'S' ? 2 : 3;
    std::string data;
    int points = 0;
    // The count of points is ceil((last - first + 1) / cluster). Steps 44..725 with cluster 3 give
    // 228 points.
    for (int step = m_first; step <= m_last; step += m_cluster) {
        ++points;
    }
    if (m_shortScans > 0) {
        --m_shortScans;
        points = m_shortPoints;
    }
    for (int i = 0; i < points; ++i) {
        const int step = m_first + i * m_cluster;
        // Each step's distance is m_distanceBase + step. ME adds a 3-character intensity of 1000 +
        // step.
        data += zel::scip::encodeValue(m_distanceBase + step, width);
        if (m_kind == 'E') {
            data += zel::scip::encodeValue(1000 + step, 3);
        }
    }
    Reply reply;
    // The echo counts the scans left after this one; 00 throughout an endless measurement.
    reply.echo = m_echo + twoDigits(m_left > 0 ? m_left - 1 : 0) + m_tag;
    reply.status = "99";
    // The first line is the stamp of the time passed in, which due() sets to the scheduled time
    // rather than the actual one.
    reply.lines.push_back(zel::scip::encodeValue(stamp(now), 4));
    for (std::string& l : zel::scip::splitData(data)) {
        reply.lines.push_back(std::move(l));
    }
    std::string out;
    // Needs at least one data line after the stamp, so middle is never 0 and the stamp line is
    // never cut.
    if (m_cutLines > 0 && reply.lines.size() > 1) {
        --m_cutLines;
        // Every line up to the middle one whole, then half of it without a sum, then the rest.
        const std::size_t middle = reply.lines.size() / 2;
        // Keeps the first half, rounded up: a 65-character line keeps 33.
        std::string cut = reply.lines[middle].substr(0, (reply.lines[middle].size() + 1) / 2);
        // Trims characters while the last one equals the sum of the ones before it, so the
        // fragment never looks like a whole line with a valid sum.
        while (cut.size() > 1 && zel::scip::checksum(cut.data(), cut.size() - 1) == cut.back()) {
            cut.pop_back();
        }
        reply.lines[middle] = cut;
        out = zel::scip::encodeReply(reply);
        // encodeReply gave the cut line a sum: take it out again.
        std::size_t at = 0;
        // The cut line is line middle + 2 of the block, after the echo and status lines. Counting
        // that many LFs leaves at pointing to its start, and the character just past the cut text
        // is its added sum.
        for (std::size_t i = 0; i < middle + 2; ++i) {
            at = out.find('\n', at) + 1;
        }
        out.erase(at + cut.size(), 1);
    } else {
        out = zel::scip::encodeReply(reply);
    }
    ++m_stats.scans;
    return out;
}

std::string ScannerDevice::spoilSum(const std::string& block) {
    std::string out = block;
    if (out.size() >= 3) {
        char& sum = out[out.size() - 3]; // the last line's, before its LF and the empty line
        // Any sum other than '0' becomes '0', and '0' becomes '1', so the sum always changes.
        sum = sum == '0' ? '1' : '0';
    }
    return out;
}

std::vector<std::string> ScannerDevice::due(Clock::time_point now) {
    std::vector<std::string> out;
    // Loops so that several elapsed periods each yield their own scan in one call.
    while (m_measuring && now >= m_next) {
        out.push_back(scanBlock(m_next));
        m_next += m_period;
        // A count of 0 is endless and is never decremented. A count of 3 stops measuring after the
        // third scan.
        if (m_left > 0 && --m_left == 0) {
            m_measuring = false;
        }
        // A reader that stalled for long gets the scans from now on, not a backlog.
        if (now - m_next > 10 * m_period) {
            m_next = now + m_period;
        }
    }
    return out;
}

Clock::time_point ScannerDevice::nextDue() const {
    // While idle, max() lets a caller take the minimum of due times without special-casing.
    return m_measuring ? m_next : Clock::time_point::max();
}

} // namespace simscanner
