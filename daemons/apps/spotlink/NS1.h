#pragma once

#include "zel/nstar/Com.h"

#include <QObject>

#include <atomic>

// A localisation sensor of the command protocol. Its reports arrive on the link's report
// thread and leave through report() (a queued call to the main thread). Any error while the
// daemon runs ends the event loop.
class NS1 : public QObject, public zel::nstar::Com {
    Q_OBJECT
public:
    explicit NS1(QObject* parent);
    ~NS1() override;

    // The link's open; from then on an error ends the event loop.
    bool open(const QString& device);

    void reportPoseEvent(const zel::nstar::PoseReport& report) override;
    void reportSpotPositionEvent(const zel::nstar::SpotPositionReport& report) override;
    void reportMagnitudeEvent(const zel::nstar::MagnitudeReport& report) override;
    void reportError(const char* text) override;
    void continuousReportErrorEvent() override;

signals:
    void report(float pose_x, float pose_y, unsigned short r, float pose_theta,
                unsigned short numGoodSpots, unsigned short spot0_mag, unsigned short spot1_mag,
                unsigned int sequenceNumber, int roomReported);

private:
    std::atomic<bool> _live{false};
};
