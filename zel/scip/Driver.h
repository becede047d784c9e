#pragma once
// The laser scanner over a serial line or TCP: opens it, sets the scan window, runs a measurement
// and reads its scans with their time stamps. Protocol.h does the encoding; this class only moves
// bytes, with a time-out on every wait.
//
// Not thread-safe: one thread opens, reads and closes; cancel() alone may come from any thread. A
// call that fails returns false and leaves its reason in what(); a failed read leaves the stream
// in an unknown place, so the caller stops and closes (or reopens).
//
// Every wait is bounded twice: by the time-out of silence between bytes, and by a deadline for
// the whole reply, its size at the line's rate plus the time-out, so a scanner that trickles its
// reply byte by byte holds its reader no longer than one that is silent.

#include "zel/scip/Protocol.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zel::serialport {
class SerialPort;
}

namespace zel::scip {

class Driver {
public:
    enum ConnectionType { Serial = 0, Ethernet = 1 };
    enum MeasurementType { Distance = 0, DistanceIntensity = 1 };

    static constexpr int DefaultTimeoutMs = 1000;

    Driver();
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Serial: device is the path, baudrateOrPort the line speed. Ethernet: device is a numeric IPv4
    // address, baudrateOrPort the TCP port. Stops any measurement the scanner still runs, then
    // reads its parameters; the scan window is then the whole range the scanner measures.
    bool open(const char* device, long baudrateOrPort, ConnectionType type);
    void close();
    bool isOpen() const;

    // Time-out of each wait for the scanner, milliseconds.
    void setTimeout(int ms) { m_timeoutMs = ms; }

    // Ends every wait at once, the one under way and all later ones (they fail with the reason
    // "cancelled"); a request is still written when the line takes it without waiting. For
    // another thread that wants the reader back. Thread-safe.
    void cancel();

    // Values in a scan of the current window.
    int windowValues() const;

    // The scan window: first and last step (kept within the scanner's range) and the number of
    // steps grouped into one value (0 and 1 both mean one). Taken by the next measurement.
    bool setScanningParameter(int firstStep, int lastStep, int skipStep = 0);
    // Starts a measurement of scanTimes scans (0 or less: endless), sending one scan in
    // skipScan + 1.
    bool startMeasurement(MeasurementType type = Distance, int scanTimes = -1, int skipScan = 0);
    // Sends the stop request and waits for its answer; scans still on their way are dropped.
    void stopMeasurement();

    // The next scan of the running measurement: distances in millimetres, the time stamp in
    // milliseconds (24 bits, as the scanner counts). getDistance serves either measurement type.
    bool getDistance(std::vector<long>& data, long* timestamp = nullptr);
    bool getDistanceIntensity(std::vector<long>& data, std::vector<unsigned short>& intensity,
                              long* timestamp = nullptr);

    // Angles in radians, 0 straight ahead, counter-clockwise positive.
    double index2rad(int index) const; // of value index of a scan in the current window
    int deg2step(double degrees) const;
    long minDistance() const { return m_parameters.minDistance; }
    long maxDistance() const { return m_parameters.maxDistance; }
    const Parameters& parameters() const { return m_parameters; }

    // The reason of the last failure.
    const char* what() const { return m_error.c_str(); }

private:
    bool fail(const std::string& reason);
    bool writeRequest(const std::string& bytes);
    // Waits until the scanner's descriptor is ready for events, at most timeoutMs: 1 when it
    // is, 0 on time-out, -1 when cancelled or the wait failed (the reason set).
    int waitFor(short events, int timeoutMs);
    // Reads more bytes into sink, waiting at most the time-out and never past the deadline;
    // false with the reason on silence, a closed line or an error, and with an empty reason when
    // the deadline came first.
    bool readMore(std::string& sink, std::chrono::steady_clock::time_point deadline);
    // One reply of at most expectedBytes, within their time at the line's rate plus the time-out.
    bool readReply(Reply& reply, std::size_t expectedBytes);
    // Drops everything up to the end of the reply to command (a scan on its way, an earlier
    // run's measurement); the reader starts afresh after it. Gives up after twice the time-out.
    bool skipToReplyOf(const std::string& command);
    // A request and its reply, which must echo it and carry status "00".
    bool exchange(const std::string& command, Reply& reply);
    bool readScan(Scan& scan, bool withIntensity);

    std::unique_ptr<serialport::SerialPort> m_serial;
    int m_fd = -1;
    bool m_ownsFd = false;
    int m_timeoutMs = DefaultTimeoutMs;
    int m_cancelFd = -1;       // readable once cancel() was called
    long m_bytesPerSecond = 0; // the line's rate
    Reader m_reader;
    Parameters m_parameters;
    int m_first = 0;
    int m_last = 0;
    int m_cluster = 1;
    std::string m_measurement; // the running measurement's request line without its count
    bool m_withIntensity = false;
    std::size_t m_scanBytes = 0; // most bytes of a scan of the running measurement
    std::string m_error;
};

} // namespace zel::scip
