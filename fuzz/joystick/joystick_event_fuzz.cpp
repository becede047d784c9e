// Feeds arbitrary bytes, in reads of arbitrary lengths, through the joystick record reader and
// applies every record to a joystick's axes and buttons.
//
// Input: the first byte chooses the read length (1 to 256); the rest is the device's bytes.

#include "zel/joystick/Event.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace zel::joystick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t chunk = static_cast<size_t>(data[0]) + 1;
    ++data;
    --size;

    EventReader reader;
    std::vector<int> axes(axisCount, 0);
    std::vector<bool> buttons(buttonCount, false);
    size_t records = 0;
    for (size_t at = 0; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        reader.append(data + at, n);
        Event event;
        while (reader.next(event)) {
            apply(event, axes, buttons);
            ++records;
        }
        if (reader.partial() >= eventSize)
            std::abort();
    }
    // Every whole record comes out once, in place; the rest waits.
    if (records != size / eventSize || reader.partial() != size % eventSize)
        std::abort();
    if (axes.size() != static_cast<size_t>(axisCount) ||
        buttons.size() != static_cast<size_t>(buttonCount))
        std::abort();
    for (int a : axes)
        if (a < -1000 || a > 1000)
            std::abort();
    return 0;
}
