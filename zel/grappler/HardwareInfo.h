#pragma once
// The servo table of the gripper arm in the board's raw units, as the protocol decoders fill it
// and the daemon keeps it.

#include <QMetaType>
#include <QVector>

namespace zel::grappler {

// Servo buses (channels) 0 to 2 with servo ids 1 to 3 each: nine servos, channel-major.
constexpr int servoCount = 9;

constexpr int channelCount = 3;
constexpr int idsPerChannel = 3;

// The index of (channel, id) in every per-servo list: channel * 3 + id - 1; -1 when the channel
// is not 0 to 2 or the id not 1 to 3. Each number is checked on its own: an id out of range
// must not fold onto a servo of the next or previous channel.
inline int servoIndex(int channel, int id) {
    if (channel < 0 || channel >= channelCount || id < 1 || id > idsPerChannel) {
        return -1;
    }
    return channel * idsPerChannel + id - 1;
}

struct ServoInfo {
    bool found = false; // the servo answered the detection
    int channel = 0;    // servo bus 0 to 2
    int id = 0;         // servo id 1 to 3
    int position = 0;   // steps (11.375 per degree); -1: no position known yet
    int speed = 0;      // signed speed in steps of 0.114 rpm
    int error = 0;      // status byte of the last position report, 0 or 1
    int cwLimit = 0;    // clockwise axis limit in steps
    int ccwLimit = 0;   // counter-clockwise axis limit in steps
};

struct HardwareInfo {
    QVector<ServoInfo> servos;
    int numServos = 0; // servos whose found is set

    // Appends the nine servos in servo order, not found, every number but channel and id 0.
    void init();
};

} // namespace zel::grappler

Q_DECLARE_METATYPE(zel::grappler::HardwareInfo)
