#pragma once

#include "sim/nstar/Sensor.h"

#include <QByteArray>

#include <map>

namespace simnstar {

// The command protocol: speed negotiation from 1200 baud, answers to the commands, a stream of
// pose reports (with spot positions for the listed spots) and the end of report on stop.
class Ns1 : public Sensor {
public:
    struct Stats {
        std::map<int, int> commands; // command byte -> count
        unsigned room = 0;           // last room of a report or calibration command
        float ceilingCal = 0.0f;     // last calibration received, times 18918
        int ceilingCalFrames = 0;
        unsigned spotMask = 0;
        bool streaming = false;
    };

    // Starts at 1200 baud, version 200, spot status 3 (both spots seen).
    Ns1(int fd, LineSpeed lineSpeed, unsigned int speed = 1200);
    ~Ns1() override { stop(); } // the thread calls into this object

    void setVersion(int version);
    void setSpotStatus(int status);
    void setMagnitudes(unsigned spot0, unsigned spot1);
    // The next count reports are of a type the host does not know.
    void unhandledReports(int count);
    Stats stats() const;

    static QByteArray seal(QByteArray frame); // fills length and checksum

protected:
    void heard(const QByteArray& bytes) override;
    bool reporting() const override { return _stats.streaming; }
    bool sendReport() override;
    QByteArray spoilCheck(const QByteArray& frame) const override;
    bool noiseMayHold(unsigned char byte) const override;

private:
    void handle(const QByteArray& command);
    QByteArray poseReport();
    QByteArray spotPositionReport() const;
    QByteArray endOfReport() const;

    QByteArray _in;
    int _version = 200;
    int _spotStatus = 3;
    unsigned _mag0 = 1200, _mag1 = 1100;
    int _unhandled = 0;
    Stats _stats;
};

} // namespace simnstar
