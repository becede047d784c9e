// Feeds arbitrary bytes through the simulated camera's stream reader, split in two pieces at a
// point the input chooses, and checks that the two feeds decode alike, that every message is as
// long as its kind allows and that a failed reader stays failed.

#include "zel/camera/CameraWire.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace wire = zel::camera::wire;

namespace {

std::vector<wire::Message> decode(const QByteArray& bytes, int split, bool* failed) {
    wire::Reader reader;
    std::vector<wire::Message> out;
    wire::Message m;
    reader.append(bytes.left(split));
    while (reader.next(m))
        out.push_back(m);
    reader.append(bytes.mid(split));
    while (reader.next(m))
        out.push_back(m);
    *failed = reader.failed();
    if (reader.failed() && (reader.next(m) || reader.pending() != 0))
        std::abort();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const int split = data[0];
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    bool failedWhole = false;
    bool failedSplit = false;
    const auto whole = decode(bytes, bytes.size(), &failedWhole);
    const auto pieces =
        decode(bytes, std::min(split, static_cast<int>(bytes.size())), &failedSplit);
    if (whole.size() != pieces.size() || failedWhole != failedSplit)
        std::abort();
    for (size_t i = 0; i < whole.size(); ++i) {
        const wire::Message& m = whole[i];
        if (m.kind != pieces[i].kind || m.pixels != pieces[i].pixels || m.text != pieces[i].text)
            std::abort();
        if (m.kind == wire::Kind::Frame &&
            static_cast<uint32_t>(m.pixels.size()) > wire::MaxBody - wire::FrameHeaderSize)
            std::abort();
        // At most MaxText bytes are decoded; each byte gives at most one UTF-16 unit (a byte
        // that is not UTF-8 becomes one replacement character, which re-encodes as three bytes).
        if (m.kind == wire::Kind::Error && m.text.size() > static_cast<int>(wire::MaxText))
            std::abort();
    }
    return 0;
}
