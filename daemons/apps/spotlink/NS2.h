#pragma once

#include "zel/nstar2/Com.h"

#include <QObject>

class QTimer;

// A localisation sensor of the tag protocol, polled every 20 ms on the main thread. Each
// measurement becomes one pose from the strongest pair of spots, sent through ns2report().
// Eleven polls in a row without a frame end the event loop.
class NS2 : public QObject, public zel::nstar2::Com {
    Q_OBJECT
public:
    explicit NS2(QObject* parent);
    ~NS2() override;

    // Configures the sensor's node ids and automatic reports, then starts polling.
    bool start();
    // Rooms 3 to 5 are kept; others are ignored.
    void setRoom(unsigned int room);
    // Refuses zero, negative and non-finite values (the old one is kept).
    void setCeilingCal(float cal);
    unsigned int room() const { return roomSetting; }
    float ceilingCalibration() const { return ceilingCal; }
    unsigned int failures() const { return parseFailures; }

    void log(const char* text) const override;
    void report(const zel::nstar2::Report& report) override;

    static const int nodeIds[6];

signals:
    void ns2report(float pose_x, float pose_y, unsigned short r, float pose_theta,
                   unsigned short numGoodSpots, unsigned short spot0_mag, unsigned short spot1_mag,
                   unsigned int sequenceNumber, int roomReported);

public slots:
    void on_timer_timeout();

private:
    QTimer* timer;
    unsigned int roomSetting = 3;
    float ceilingCal = 2.0f;
    unsigned int parseFailures = 0;
    unsigned int sequenceNumber = 1;
    unsigned int magnitudeThreshold = 200;
};
