#pragma once
// The records of the Linux joystick device (/dev/input/jsN) and what they do to a joystick's
// axes and buttons. No I/O: the device reader, the tests and the fuzzer share this one decoding.
//
// Record format, 8 bytes in the host's byte order:
//   offset 0  u32  time stamp in milliseconds
//   offset 4  s16  value: an axis position (-32767..32767) or a button state (0 released, 1
//   pressed) offset 6  u8   type: 1 button, 2 axis; the bit 0x80 marks the records the driver sends
//   right
//                  after the device is opened, with the state it starts in
//   offset 7  u8   number of the axis or button

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel {
namespace joystick {

constexpr std::size_t eventSize = 8;
// The axes and buttons a joystick's state holds; records for higher numbers are ignored.
constexpr int axisCount = 16;
constexpr int buttonCount = 16;

constexpr std::uint8_t buttonType = 0x01;
constexpr std::uint8_t axisType = 0x02;
constexpr std::uint8_t initBit = 0x80;

struct Event {
    std::uint32_t time = 0;
    std::int16_t value = 0;
    std::uint8_t type = 0;
    std::uint8_t number = 0;
};

// The record's 8 bytes.
Event decode(const unsigned char* record);
void encode(const Event& event, unsigned char* record);

// An axis position scaled to -1000..1000: trunc(raw * 1000 / 32768) in single precision.
int axisValue(std::int16_t raw);

// Applies one record: an axis record (type exactly 2) sets axes[number] to axisValue(value); a
// button record (type exactly 1) sets buttons[number] to value > 0. Numbers beyond the vectors
// (and beyond 15) and records of any other type are ignored, among them the start-state records
// (type | 0x80): a stick held while the device is opened reads as centred until it moves.
void apply(const Event& event, std::vector<int>& axes, std::vector<bool>& buttons);

// Cuts the bytes read from the device into records. A read that ends inside a record (a pipe
// standing in for the device may deliver any number of bytes) leaves the start of that record
// here, and the next read completes it; whole records are never split or shifted.
class EventReader {
public:
    // Takes the bytes of one read. Take the records out with next() before the next append():
    // the reader holds no more than what one append brings and one unfinished record.
    void append(const unsigned char* data, std::size_t size);
    // The next whole record; false when none is left.
    bool next(Event& event);
    // Drops everything held, the unfinished record too (a device closed or opened).
    void clear();
    // The bytes held that do not make a whole record yet.
    std::size_t partial() const { return m_bytes.size() - m_pos; }

private:
    std::vector<unsigned char> m_bytes;
    std::size_t m_pos = 0;
};

} // namespace joystick
} // namespace zel
