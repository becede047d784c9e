// Feeds arbitrary bytes as a report stream through the command protocol's packet reader; the
// first byte picks the spot and magnitude lists the host asked for. The same stream also goes
// through the report reader in pieces (the size picked by the first byte); what it takes must be
// what receiveReport took, packet for packet.

#include "zel/nstar/Packet.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    std::vector<Received> received;
    while (pos < size) {
        const Received r = receiveReport(read, spotIds, magnitudeIds);
        if ((r.kind == ReportKind::Bad) == r.errors.empty()) {
            std::abort(); // a bad packet always says why, a good one never complains
        }
        if (r.kind == ReportKind::Pose && !std::isfinite(r.pose.pose_theta)) {
            std::abort();
        }
        received.push_back(r);
    }

    const size_t piece = 1 + data[0] % 16;
    ReportReader reader(spotIds, magnitudeIds);
    size_t taken = 0;
    for (size_t at = 1; at < size && !reader.hasError(); at += piece) {
        reader.append(data + at, std::min(piece, size - at));
        Received r;
        for (ReportReader::Result result;
             !reader.hasError() && (result = reader.next(r)) != ReportReader::Result::NeedMore;
             ++taken) {
            if ((result == ReportReader::Result::Error) != (r.kind == ReportKind::Bad) ||
                taken >= received.size() || received[taken].kind != r.kind ||
                received[taken].errors != r.errors) {
                std::abort();
            }
        }
    }
    return 0;
}
