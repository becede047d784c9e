#pragma once
// What the simulated localisation sensors of both protocol generations share, on the master
// side of a pseudo-terminal (or any descriptor): the device thread of sim::Device answers the
// host's requests, streams reports and injects faults on request. Every public method is
// thread-safe.
//
// A sensor answers only while the host's line runs at the sensor's own speed (asked through
// the lineSpeed function, for example a testkit::PtyPair's slaveSpeed, on the device thread);
// bytes sent at another speed are lost, as on a real line.

#include "sim/device/Device.h"

#include <QByteArray>

#include <cstdint>
#include <functional>

namespace simnstar {

using LineSpeed = std::function<unsigned int()>;

// Where the robot stands, as the sensor sees it.
struct Position {
    double x = 0.0;     // metres
    double y = 0.0;     // metres
    double theta = 0.0; // rad
};

class Sensor : public sim::Device {
public:
    Sensor(int fd, LineSpeed lineSpeed, unsigned int speed);
    ~Sensor() override;

    // start() and stop() (joins the thread; start() may follow) come from sim::Device.

    unsigned int speed() const; // the sensor's own line speed
    void setSpeed(unsigned int speed);
    void setRate(double hz); // reports per second while reporting
    void setPosition(const Position& position);
    // The sensor hears nothing: requests go unanswered, streams go on.
    void setDeaf(bool deaf);

    // Faults. badChecks(count) (the next count reports carry a wrong checksum), silence(ms)
    // and hangUp() (writing stops for good; an owned descriptor is closed) come from
    // sim::Device.
    void garbage(int count);      // count bytes of noise before the next write
    void shortPackets(int count); // the next count reports are cut short
    void sendRaw(const QByteArray& bytes);
    void setOwnsFd(bool owns); // hangUp() and the destructor then close the descriptor

    std::uint64_t reportsSent() const;
    bool waitForReports(std::uint64_t count, int timeoutMs) const;

protected:
    // ---- the protocol's part, on the device thread with the lock held
    // Bytes the sensor heard (at its own speed, while not deaf).
    virtual void heard(const QByteArray& bytes) = 0;
    virtual bool reporting() const = 0;
    // Sends one report (its frames through sendFrame(); the one that carries the report's
    // checksum as checked); false when it was not sent.
    virtual bool sendReport() = 0;

    // An answer: a frame that no bad check applies to.
    void write(const QByteArray& bytes) { sendFrame(bytes, false); }
    void setSpeedLocked(unsigned int speed) { _speed = speed; }
    bool takeShortPacket();

    Position _position;

private:
    void received(const QByteArray& bytes) override;
    std::int64_t tick(std::int64_t now) override;

    LineSpeed _lineSpeed;
    unsigned int _speed;
    bool _deaf = false;
    double _rateHz = 20.0;
    int _shortPackets = 0;
    std::int64_t _nextReport = 0;
    std::uint64_t _reports = 0;
};

} // namespace simnstar
