#pragma once

#include "sim/device/Device.h"
#include "sim/scanner/ScannerDevice.h"

#include <functional>

namespace simscanner {

// The simulated scanner on the shared device base: on a pseudo-terminal (setStream) or on a
// loopback TCP port, one client at a time (listenTcp). Requests are answered at once; a running
// measurement sends its scans at the scanner's pace from the device thread. A TCP client that goes
// ends its measurement, as a scanner does. Every public method is thread-safe.
//
// Faults: the base's words (noise, badsum, silence, hangup; a bad sum spoils a scan's last line)
// and the scanner's own: a line cut short, scans of no value or of one, measurement requests
// refused.
class ScannerSim : public sim::Device {
public:
    // Called on the device thread (without the lock) when scan number index (from 1) has been
    // written whole, with the nowUsec() time.
    using ScanHook = std::function<void(std::uint64_t index, std::int64_t usec)>;

    explicit ScannerSim(
        const zel::scip::Parameters& parameters = ScannerDevice::defaultParameters());
    ~ScannerSim() override;

    // The first time stamp (ms); the scanner counts on from it, wrapping at 2^24.
    void setStampStart(long ms);
    void setDistanceBase(long mm);
    void setScanHook(ScanHook hook);

    void cutLines(int count);
    void shortScans(int count, int points);
    void refuseMeasurements(int count);

    ScannerDevice::Stats stats() const;
    // Waits until count scans have been made in total; false after timeoutMs.
    bool waitForScans(std::uint64_t count, int timeoutMs) const;

    // A control word of the program (the base's shared words first); the answer line.
    //   cutline [n] | zero [n] | one [n] | refuse [n] | distance <mm> | stats
    QString command(const QString& line);

protected:
    void received(const QByteArray& bytes) override;
    std::int64_t tick(std::int64_t now) override;
    QByteArray spoilCheck(const QByteArray& frame) const override;
    void connected() override;
    void disconnected() override;
    void written(std::uint64_t tag, std::int64_t usec) override;

private:
    ScannerDevice m_device;
    ScanHook m_hook;
};

} // namespace simscanner
