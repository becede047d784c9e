// Feeds arbitrary bytes as a report stream through the command protocol's packet reader; the
// first byte picks the spot and magnitude lists the host asked for.

#include "zel/nstar/Packet.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace zel::nstar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::vector<int> spotIds = idsFromMask(3u << (2 * (data[0] % 10)));
    const std::vector<int> magnitudeIds = idsFromMask(data[0] & 0x80 ? 0xFFFFF : 0);
    size_t pos = 1;
    const ReadFunction read = [&](unsigned char* buffer, size_t length) {
        if (size - pos < length) {
            pos = size;
            return false;
        }
        std::memcpy(buffer, data + pos, length);
        pos += length;
        return true;
    };
    while (pos < size) {
        const Received r = receiveReport(read, spotIds, magnitudeIds);
        if ((r.kind == ReportKind::Bad) == r.errors.empty()) {
            std::abort(); // a bad packet always says why, a good one never complains
        }
        if (r.kind == ReportKind::Pose && !std::isfinite(r.pose.pose_theta)) {
            std::abort();
        }
    }
    return 0;
}
