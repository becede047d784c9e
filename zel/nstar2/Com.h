#pragma once

#include <QByteArray>

#include <memory>

namespace zel {
namespace serialport {
class SerialPort;
}
namespace nstar2 {

class Producer;
class Parser;

// One measurement: the spot readings of a frame in their order. Valid only during
// Com::report().
struct Report {
    int count = 0;
    const int* id = nullptr;
    const float* x = nullptr;
    const float* y = nullptr;
    const int* mag = nullptr;
};

// Link to a localisation sensor that speaks the tag protocol. No thread of its own: every
// operation blocks on the serial line in the caller's thread, at most 200 ms per missing byte,
// and every loop that waits for an awaited reply is bounded. Messages reach log(); nothing
// escapes an operation.
class Com {
public:
    Com();
    virtual ~Com();
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;

    virtual void log(const char* text) const;
    virtual void report(const Report& report);

    // Tries 115200, 57600, 19200 and 115200 baud until the sensor answers its start-up request
    // with its hardware version.
    bool open(const char* device);
    void close();
    // Reads one frame; a measurement in it goes to report(). False when no frame was read.
    bool parse();
    bool setAutomaticReportEnabled(bool enabled);
    bool getSensorInfo();
    // An even number of ids, 2 to 124.
    bool setNodeIDs(const int* ids, int count);
    // On success the host's line follows the sensor to the new speed.
    bool setBaudrate(int baud);
    void setVerbosity(int verbosity) { _verbosity = verbosity; }
    int verbosity() const { return _verbosity; }
    const char* version() const { return _versionText.constData(); }
    int speed() const;

    // How often a request is repeated while the awaited reply does not come.
    static constexpr int startupTries = 5; // per speed, replies without a version
    static constexpr int infoTries = 5;    // empty replies to get info
    static constexpr int replyFrames = 50; // frames without a status after set automatic report

private:
    void closeQuietly();

    zel::serialport::SerialPort* _port = nullptr;
    Producer* _producer = nullptr;
    Parser* _parser = nullptr;
    int _verbosity = 0;
    QByteArray _versionText;
};

} // namespace nstar2
} // namespace zel
