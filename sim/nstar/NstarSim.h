#pragma once
// Simulated localisation sensors of both protocol generations on the master side of a
// pseudo-terminal (or any descriptor). Each runs a thread of its own that answers the host's
// requests, streams reports and injects faults on request. Every method is thread-safe.
//
// A sensor answers only while the host's line runs at the sensor's own speed (asked through
// the lineSpeed function, for example a testkit::PtyPair's slaveSpeed); bytes sent at another
// speed are lost, as on a real line.

#include <QByteArray>
#include <QList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace simnstar {

using LineSpeed = std::function<unsigned int()>;

// Where the robot stands, as the sensor sees it.
struct Position {
    double x = 0.0;     // metres
    double y = 0.0;     // metres
    double theta = 0.0; // rad
};

// What both simulators share: the thread, the descriptor and the faults on the stream.
class Sensor {
public:
    Sensor(int fd, LineSpeed lineSpeed, unsigned int speed);
    virtual ~Sensor();
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;

    void start();
    void stop(); // joins the thread; start() may follow

    unsigned int speed() const; // the sensor's own line speed
    void setSpeed(unsigned int speed);
    void setRate(double hz); // reports per second while reporting
    void setPosition(const Position& position);
    // The sensor hears nothing: requests go unanswered, streams go on.
    void setDeaf(bool deaf);

    void garbage(int count);      // count bytes of noise before the next write
    void badChecks(int count);    // the next count reports carry a wrong checksum
    void shortPackets(int count); // the next count reports are cut short
    void silence(int ms);         // nothing is written for ms milliseconds
    void hangUp();                // writing stops for good; an owned descriptor is closed
    void sendRaw(const QByteArray& bytes);
    void setOwnsFd(bool owns); // hangUp() and the destructor then close the descriptor

    std::uint64_t reportsSent() const;
    bool waitForReports(std::uint64_t count, int timeoutMs) const;
    // Waits until the predicate, checked under the lock, holds.
    bool waitFor(const std::function<bool()>& done, int timeoutMs) const;

protected:
    // Called with the lock held.
    virtual void received(const QByteArray& bytes) = 0;
    virtual bool reporting() const = 0;
    virtual QByteArray nextReport() = 0;

    void write(const QByteArray& bytes); // with the lock held: queued for the thread
    void setSpeedLocked(unsigned int speed) { _speed = speed; }
    bool takeBadCheck();
    bool takeShortPacket();

    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    Position _position;

private:
    void run();
    bool flushOut();

    int _fd;
    bool _ownsFd = false;
    LineSpeed _lineSpeed;
    unsigned int _speed;
    std::thread _thread;
    bool _running = false;
    bool _hungUp = false;
    bool _deaf = false;
    double _rateHz = 20.0;
    int _badChecks = 0;
    int _shortPackets = 0;
    int _garbage = 0;
    std::chrono::steady_clock::time_point _silentUntil;
    std::chrono::steady_clock::time_point _nextReport;
    QByteArray _out;
    std::uint64_t _reports = 0;
};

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
    void received(const QByteArray& bytes) override;
    bool reporting() const override { return _stats.streaming; }
    QByteArray nextReport() override;

private:
    void handle(const QByteArray& command);
    QByteArray poseReport();
    QByteArray endOfReport() const;

    QByteArray _in;
    int _version = 200;
    int _spotStatus = 3;
    unsigned _mag0 = 1200, _mag1 = 1100;
    int _unhandled = 0;
    Stats _stats;
};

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
    void received(const QByteArray& bytes) override;
    bool reporting() const override { return _stats.automaticReport; }
    QByteArray nextReport() override;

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
