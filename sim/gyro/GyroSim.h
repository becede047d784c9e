#pragma once

#include "sim/device/Device.h"
#include "zel/cruizcore/Packet.h"

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <functional>

namespace simgyro {

using Sensor = zel::cruizcore::Sensor_t;

// One packet of either model carrying the given raw values (hundredths of a degree, the sensor's
// own sign). With a bad check or header when asked.
QByteArray encodePacket(Sensor sensor, std::int16_t rawRate, std::int16_t rawAngle,
                        bool badCheck = false, bool badHeader = false);

// A simulated gyroscope on the master side of a pseudo-terminal (or any descriptor). Its device
// thread (sim::Device) streams packets at the chosen rate for the chosen motion, listens for the
// text commands the link sends and injects faults on request. Every method is thread-safe.
//
// Motion is given as the link should report it: angle in degrees and rate in degrees per second,
// counter-clockwise positive; the packets carry the sensor's raw values (sign turned, 1/100 deg).
class Gyro : public sim::Device {
public:
    struct Stats {
        std::uint64_t packets = 0; // packets written, good or not
        int parameterCommands = 0; // "$MIA,..." commands received
        int resetCommands = 0;     // "$MIB,RESET..." commands received
        int otherCommands = 0;     // any other "$...*XX" text
    };
    // Called on the simulator's thread right after a packet was written.
    using PacketHook = std::function<void(std::uint64_t index, std::int16_t rawAngle,
                                          std::chrono::steady_clock::time_point written)>;

    // fd stays owned by the caller unless ownsFd; it is switched to non-blocking mode.
    Gyro(Sensor sensor, int fd, bool ownsFd = false);
    ~Gyro() override;

    Sensor sensor() const { return _sensor; }

    // An R1071T starts streaming when it receives the parameter command, unless told to stream
    // at once; an R6093U always streams.
    void setStreamBeforeCommand(bool on);
    void setRate(double hz); // packets per second; 0 or less: as fast as the reader takes them
    void setMotion(double angleDeg, double rateDegPerSec);
    void setPacketHook(PacketHook hook);

    // start() and stop() (joins the thread; start() may follow) come from sim::Device.
    bool streaming() const;

    // Faults, applied to the stream in order of the calls. Injected bytes go out before the next
    // packet, once the gyroscope streams. badChecks(), silence() and hangUp() (writing stops for
    // good; an owned descriptor is closed) come from sim::Device.
    void badHeaders(int count);   // the next count packets carry a wrong first header byte
    void falseHeaders(int count); // count header pairs followed by three bytes of noise
    void garbage(int count);      // count bytes that never equal the header byte
    void sendRaw(const QByteArray& bytes);

    Stats stats() const;
    // Waits until at least count packets have been written in total.
    bool waitForPackets(std::uint64_t count, int timeoutMs) const;
    bool waitForParameterCommands(int count, int timeoutMs) const;

protected:
    void received(const QByteArray& bytes) override;
    std::int64_t tick(std::int64_t now) override;
    bool noiseMayHold(unsigned char byte) const override;
    void written(std::uint64_t tag, std::int64_t usec) override;

private:
    std::int16_t rawAngleNow();

    const Sensor _sensor;
    bool _streamBeforeCommand;
    bool _commanded = false;
    double _rateHz = 100.0;
    double _angleDeg = 0.0;
    double _rateDps = 0.0;
    std::chrono::steady_clock::time_point _motionSince;
    std::int64_t _next = 0; // when the next packet is due (sim::nowUsec())
    int _badHeaders = 0;
    PacketHook _hook;
    Stats _stats;
    QByteArray _received;
};

} // namespace simgyro
