#pragma once

#include "sim/nstar/Sensor.h"

#include <QByteArray>
#include <QList>

namespace simnstar {

// The tag protocol: start-up and info replies, parameter changes, and measurement frames with
// six spot readings while automatic reports are on. The pair of the chosen room (3 to 5) is
// bright and lies so that the host computes the chosen position.
class Ns2 : public Sensor {
public:
    struct Stats {
        int startupRequests = 0; // get-params requests (start-up and info)
        int infoRequests = 0;    // those asking for the spot ids too
        int setRequests = 0;
        int badFrames = 0; // frames from the host with a wrong checksum
        bool automaticReport = false;
        QList<int> nodeIds;
        int baudrate = 0; // last baud rate asked for
    };

    Ns2(int fd, LineSpeed lineSpeed, unsigned int speed = 115200);
    ~Ns2() override { stop(); }

    void setRoom(int room);        // 3 to 5: which pair is bright
    void setCeilingCal(float cal); // the calibration the host is assumed to use (2.0)
    void setHardwareVersion(const QByteArray& text);
    // The next count parameter changes are answered with this status.
    void failStatus(int status, int count);
    // Parameter changes are answered without a status tag (a misbehaving sensor).
    void setStatusless(bool on);
    // The next count reports have an odd number of readings whose last, unpaired one is the
    // brightest.
    void oddReports(int count);
    Stats stats() const;

    // A whole frame (escaped, with length and checksum) around the body.
    static QByteArray frame(const QByteArray& body, bool badCheck = false);
    static QByteArray tag(int id, const QByteArray& value);
    // Six readings (id, x, y, magnitude) that place the robot at position under room's pair.
    static QByteArray spotReadings(const Position& position, int room, float ceilingCal,
                                   const QList<int>& ids);

protected:
    void heard(const QByteArray& bytes) override;
    bool reporting() const override { return _stats.automaticReport; }
    bool sendReport() override;
    QByteArray spoilCheck(const QByteArray& frame) const override;
    bool noiseMayHold(unsigned char byte) const override;

private:
    void handle(const QByteArray& body);
    QByteArray response(const QByteArray& tags) const;

    QByteArray _in;
    int _room = 3;
    float _ceilingCal = 2.0f;
    QByteArray _hwVersion = "NS2 sim 1.0";
    int _failStatus = 0;
    int _failCount = 0;
    bool _statusless = false;
    int _odd = 0;
    Stats _stats;
};

} // namespace simnstar
