/*
 * Fills the servo table channel-major, so entry channel * 3 + id - 1 is the servo that servoIndex
 * names.
 */
#include "zel/grappler/HardwareInfo.h"

namespace zel::grappler {

void HardwareInfo::init() {
    for (int channel = 0; channel < 3; ++channel) {
        for (int id = 1; id <= 3; ++id) {
            ServoInfo servo;
            servo.channel = channel;
            servo.id = id;
            servos.append(servo);
        }
    }
}

} // namespace zel::grappler
