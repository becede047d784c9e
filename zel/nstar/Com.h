#pragma once

#include "zel/nstar/Packet.h"

#include <QString>

namespace zel {
namespace nstar {

class ComImpl;

// Link to a localisation sensor that speaks the command protocol. open() negotiates the speed
// (1200, then 115200 baud; the sensor is left at 115200) and sends the ceiling calibration;
// startContinuousReport() starts a receive thread that decodes the report stream and calls the
// callbacks below ON THAT THREAD. Errors reach reportError() as text, on the thread where they
// happened, and as a false result.
//
// A subclass that overrides a callback must call close() in its own destructor, so the thread
// is joined while the subclass is still whole.
class Com {
public:
    Com();
    virtual ~Com();
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;

    virtual void reportPoseEvent(const PoseReport& report);
    virtual void reportSpotPositionEvent(const SpotPositionReport& report);
    virtual void reportMagnitudeEvent(const MagnitudeReport& report);
    virtual void reportError(const char* text);
    virtual void continuousReportErrorEvent();

    bool open(const QString& device);
    bool isOpen() const;
    // Stops reporting, sets the sensor back to 1200 baud and closes; room, calibration and the
    // sequence counter start over.
    void close();
    int version() const;
    QString portString() const;
    unsigned int speed() const;

    // Not while reporting (false).
    bool setReportFlags(bool enable, unsigned spotMask, unsigned magnitudeMask, unsigned third);
    // Rooms 0 to 8; a change restarts a running report.
    void setRoom(unsigned room);
    unsigned room() const;
    // Refuses zero, negative and non-finite values (the old one is kept).
    bool setCeilingCal(float calibration);
    float ceilingCal() const;
    bool setRoomAndCeilingCal(unsigned room, float calibration);
    bool startContinuousReport();
    bool stopContinuousReport();
    bool isContinousReportActive() const;
    // One report on the caller's thread; not while reporting (false).
    bool singleReport();

private:
    ComImpl* _impl;
};

} // namespace nstar
} // namespace zel
