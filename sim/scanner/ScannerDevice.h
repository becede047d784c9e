#pragma once
// The simulated laser scanner's behaviour without any I/O: request bytes in, reply bytes out, and
// the scans of a running measurement when they fall due. The I/O loop that carries the bytes over
// a pseudo-terminal or a TCP connection lives apart (ScannerSim.h), so tests may drive this class
// with any clock.
//
// Not thread-safe: the owner serialises every call.

#include "zel/scip/Protocol.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace simscanner {

using Clock = std::chrono::steady_clock;

class ScannerDevice {
public:
    struct Stats {
        std::uint64_t scans = 0;     // scans made, good or damaged
        int measurementRequests = 0; // MD, MS and ME requests taken
        int stopRequests = 0;        // QT
        int otherRequests = 0;       // every other line
    };

    // The parameters PP reports: 20 to 5600 mm, 1024 steps a turn, steps 44 to 725, front 384,
    // 600 turns a minute (one scan every 100 ms).
    static zel::scip::Parameters defaultParameters();

    explicit ScannerDevice(const zel::scip::Parameters& parameters = defaultParameters());

    // The time stamp of now: milliseconds since start plus the start value, modulo 2^24.
    void setStampStart(long ms, Clock::time_point now);
    // Distance of step s is base + s millimetres; its intensity 1000 + s.
    void setDistanceBase(long mm) { m_distanceBase = mm; }

    // Takes request bytes as they arrive; returns the replies of the complete lines among them.
    std::string receive(const char* data, std::size_t size, Clock::time_point now);
    // The scans due at now, one block each (none while no measurement runs).
    std::vector<std::string> due(Clock::time_point now);
    // When the next scan falls due; Clock::time_point::max() while no measurement runs.
    Clock::time_point nextDue() const;
    bool measuring() const { return m_measuring; }
    // Back to the state after power-on: no measurement, request bytes dropped.
    void reset();

    // Faults on the next scans.
    void cutLines(int count); // the middle data line loses its second half and its sum
    void shortScans(int count, int points); // count scans of 0 or 1 points
    void refuseMeasurements(int count);     // measurement requests answered with status "0M"

    const Stats& stats() const { return m_stats; }

    // The block with a wrong sum on its last line.
    static std::string spoilSum(const std::string& block);

private:
    std::string handle(const std::string& line, Clock::time_point now);
    std::string scanBlock(Clock::time_point now);
    long stamp(Clock::time_point now) const;

    zel::scip::Parameters m_parameters;
    std::string m_pending;
    Clock::time_point m_stampZero = Clock::now();
    long m_stampStart = 0;
    long m_distanceBase = 1000;

    bool m_measuring = false;
    std::string m_echo; // the measurement request without its count, and the ';' string after
    std::string m_tag;
    char m_kind = 'D';
    int m_first = 0;
    int m_last = 0;
    int m_cluster = 1;
    int m_left = 0; // scans still to send; 0 endless
    Clock::duration m_period{};
    Clock::time_point m_next{};

    int m_cutLines = 0;
    int m_shortScans = 0;
    int m_shortPoints = 0;
    int m_refusals = 0;
    Stats m_stats;
};

} // namespace simscanner
