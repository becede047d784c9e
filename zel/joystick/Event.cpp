/*
 * Converts 8-byte joystick records to and from Event, and applies them to axis and button state.
 * EventReader buffers raw reads: append drops the records already consumed and adds the new bytes,
 * and next hands out whole records until fewer than eight bytes remain.
 */
#include "zel/joystick/Event.h"

#include <cstring>

namespace zel {
namespace joystick {

Event decode(const unsigned char* record) {
    Event event;
    // memcpy copies host-order fields without alignment requirements on record.
    std::memcpy(&event.time, record, 4);
    std::memcpy(&event.value, record + 4, 2);
    event.type = record[6];
    event.number = record[7];
    return event;
}

void encode(const Event& event, unsigned char* record) {
    std::memcpy(record, &event.time, 4);
    std::memcpy(record + 4, &event.value, 2);
    record[6] = event.type;
    record[7] = event.number;
}

int axisValue(std::int16_t raw) {
    // For example, -32767 gives -999 after truncation, 32767 gives 999, and only -32768 reaches
    // -1000.
    return static_cast<int>(static_cast<float>(raw) * 1000.0f / 32768.0f);
}

void apply(const Event& event, std::vector<int>& axes, std::vector<bool>& buttons) {
    if (event.type == axisType) {
        // Both the fixed count and the vector size are checked, so short vectors are never written
        // past their end.
        if (event.number < axisCount && event.number < axes.size())
            axes[event.number] = axisValue(event.value);
    } else if (event.type == buttonType) {
        if (event.number < buttonCount && event.number < buttons.size())
            buttons[event.number] = event.value > 0;
    }
}

void EventReader::append(const unsigned char* data, std::size_t size) {
    // Dropping the consumed bytes first leaves only an unfinished record ahead of the new data.
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_pos));
    m_pos = 0;
    m_bytes.insert(m_bytes.end(), data, data + size);
}

bool EventReader::next(Event& event) {
    // m_pos never exceeds the size, so this subtraction cannot wrap.
    if (m_bytes.size() - m_pos < eventSize)
        return false;
    event = decode(m_bytes.data() + m_pos);
    m_pos += eventSize;
    return true;
}

void EventReader::clear() {
    m_bytes.clear();
    m_pos = 0;
}

} // namespace joystick
} // namespace zel
