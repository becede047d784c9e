// Feeds arbitrary bytes through the receive thread's packet search and the packet check of both
// models.

#include "zel/cruizcore/Packet.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace zel::cruizcore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (Sensor_t sensor : {R1071T, R6093U}) {
        packet::Reader reader(sensor);
        reader.append(reinterpret_cast<const char*>(data), static_cast<int>(size));
        QByteArray found;
        while (reader.next(found) == packet::Reader::Result::Packet) {
            if (found.size() != packet::length(sensor)) {
                std::abort();
            }
            float rate = 0;
            float angle = 0;
            const auto* p = reinterpret_cast<const unsigned char*>(found.constData());
            if (packet::validate(sensor, p, rate, angle) == packet::Check::Good) {
                // 16-bit raw values in hundredths of a degree: always finite, within 573 rad.
                if (!std::isfinite(rate) || !std::isfinite(angle) || std::fabs(rate) > 573.0f ||
                    std::fabs(angle) > 573.0f) {
                    std::abort();
                }
            }
        }
    }
    return 0;
}
