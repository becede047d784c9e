#pragma once

#include "zel/nstar/Packet.h"
#include "zel/serialport/SerialPort.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zel {
namespace nstar {

class Com;

// The link behind Com. Exchanges that expect an answer run on the caller's thread; the report
// stream is read by this thread. Commands that expect an answer stop a running report first,
// so the two never read the line at the same time.
class ComImpl : public QThread {
public:
    explicit ComImpl(Com* com);
    ~ComImpl() override; // stops and joins the thread, closes

    bool open(const QString& device);
    bool isOpen() const;
    void close();
    int version() const { return _version; }
    int portNumber() const;
    unsigned int speed() const;

    bool setReportFlags(bool enable, unsigned spotMask, unsigned magnitudeMask, unsigned third);
    void setRoom(unsigned room);
    unsigned room() const { return _room; }
    bool setCeilingCal(float calibration);
    float ceilingCal() const { return _ceilingCal; }
    bool setRoomAndCeilingCal(unsigned room, float calibration);
    bool startContinuousReport();
    bool stopContinuousReport();
    bool isReporting() const { return isRunning(); }
    bool singleReport();
    // The calibration the sensor holds for the current room (0 when closed or on failure).
    float readCeilingCal();

protected:
    void run() override;

private:
    void error(const std::string& text);
    bool send(const Bytes& frame);
    bool readAnswer(unsigned char* buffer, size_t length);
    // Sends a command and reads and checks its answer of the given length.
    bool exchange(const Bytes& frame, unsigned char* answer, size_t length, const char* sendError,
                  const char* readError);
    bool sendCeilingCal();
    // Sends the stored calibration, pausing a running report around the exchange.
    bool applyCeilingCal();
    bool checkSpotMask();
    bool receivePacket();
    void joinThread();

    Com* const _com;
    zel::serialport::SerialPort _port;
    int _version = -1;
    std::atomic<bool> _running{false};
    std::atomic<bool> _singleReportPending{false};
    std::vector<int> _spotIds;
    std::vector<int> _magnitudeIds;
    std::uint32_t _sequenceNumber = 0;
    std::atomic<unsigned> _room{0}; // the report thread stamps each pose with it
    float _ceilingCal = 1.0f;
};

} // namespace nstar
} // namespace zel
