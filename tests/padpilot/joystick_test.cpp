// The joystick device reader over a FIFO that stands in for /dev/input/jsN.

#include "FakeJoystick.h"
#include "testkit.h"

#include "zel/joystick/Event.h"
#include "zel/joystick/Joystick.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using zel::joystick::Joystick;
using zel::joystick::JoystickException;

namespace {

// Short names for the record type values; kInit is combined with a type by bitwise or to mark
// start-state records.
const std::uint8_t kButton = zel::joystick::buttonType;
const std::uint8_t kAxis = zel::joystick::axisType;
const std::uint8_t kInit = zel::joystick::initBit;

// One device record before encoding; FakeJoystick::record turns it into bytes.
struct Rec {
    std::uint8_t type, number;
    std::int16_t value;
};

// Concatenates the encoded records so that they can be written in arbitrary chunks.
std::string bytesOf(const std::vector<Rec>& records) {
    std::string bytes;
    for (const Rec& r : records)
        bytes += FakeJoystick::record(r.type, r.number, r.value);
    return bytes;
}

// Reads into a fresh State, so only what the joystick sets after its reads shows up.
Joystick::State stateAfter(Joystick& joystick) {
    Joystick::State state;
    joystick.getState(&state);
    return state;
}

// Axis scaling truncates toward zero. For example, 32767 · 1000 / 32768 ≈ 999.97 gives 999, and 33
// gives 1.007, so 1. Both lists hold 16 slots, and numbers 16 and up must leave them untouched.
TEST(JoystickRecords, GetStateTable) {
    struct Case {
        const char* name;
        std::vector<Rec> records;
        std::vector<std::pair<int, int>> axes; // axis, value; the rest stay 0
        std::vector<int> pressed;              // buttons pressed; the rest released
    };
    const Case cases[] = {
        {"nothing", {}, {}, {}},
        {"axes scale to -1000..1000, truncated toward zero",
         {{kAxis, 0, -32768},
          {kAxis, 1, 32767},
          {kAxis, 2, 33},
          {kAxis, 3, -33},
          {kAxis, 4, 16384}},
         {{0, -1000}, {1, 999}, {2, 1}, {3, -1}, {4, 500}},
         {}},
        {"the last record of an axis counts", {{kAxis, 1, -32768}, {kAxis, 1, 0}}, {}, {}},
        {"buttons: any positive value is pressed",
         {{kButton, 0, 1}, {kButton, 3, 2}, {kButton, 5, -1}, {kButton, 15, 1}, {kButton, 15, 0}},
         {},
         {0, 3}},
        {"numbers above 15 are ignored",
         {{kAxis, 15, 32767}, {kAxis, 16, 32767}, {kAxis, 255, 1}, {kButton, 16, 1}},
         {{15, 999}},
         {}},
        {"start-state records only leave everything at rest",
         {{kAxis | kInit, 1, -32768}, {kButton | kInit, 0, 1}},
         {},
         {}},
        {"records of other types are ignored",
         {{0, 0, 1}, {3, 1, 100}, {4, 2, 100}, {0x7f, 0, 1}, {kAxis, 3, 32767}},
         {{3, 999}},
         {}},
    };
    // Whole records, byte by byte, and in reads that end inside a record.
    for (const std::size_t chunk : {std::size_t(1), std::size_t(7), std::size_t(1000)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            testkit::TempDir dir;
            FakeJoystick device(dir.file("js0"));
            Joystick joystick;
            joystick.selectDevice(device.path().c_str());
            const std::string bytes = bytesOf(c.records);
            Joystick::State state;
            // Chunk sizes 1 and 7 end writes inside a record, and 1000 sends the whole stream at
            // once. getState runs after every write, so partial records must be kept between
            // calls.
            for (std::size_t at = 0; at < bytes.size(); at += chunk) {
                device.write(bytes.substr(at, chunk));
                joystick.getState(&state);
                // A write that leaves only part of a record must not be taken as a disconnection.
                EXPECT_TRUE(state.connected);
            }
            // One more read after all writes, which also covers the case with no records, where
            // the loop never runs.
            state = stateAfter(joystick);
            EXPECT_TRUE(state.connected);
            std::vector<int> axes(16, 0);
            for (const auto& a : c.axes)
                axes[static_cast<std::size_t>(a.first)] = a.second;
            std::vector<bool> buttons(16, false);
            for (int b : c.pressed)
                buttons[static_cast<std::size_t>(b)] = true;
            EXPECT_EQ(state.axes, axes);
            EXPECT_EQ(state.buttons, buttons);
        }
    }
}

// Five bytes of an axis record change nothing. Its remaining bytes apply it, and the following
// three bytes of a button record must still wait for the rest.
TEST(JoystickRecords, RecordSplitAcrossReadsCountsOnlyWhenWhole) {
    testkit::TempDir dir;
    FakeJoystick device(dir.file("js0"));
    Joystick joystick;
    joystick.selectDevice(device.path().c_str());
    const std::string forward = FakeJoystick::record(kAxis, 1, -32768);
    device.write(forward.substr(0, 5));
    EXPECT_EQ(stateAfter(joystick).axes[1], 0);
    device.write(forward.substr(5) + FakeJoystick::record(kButton, 2, 1).substr(0, 3));
    Joystick::State state = stateAfter(joystick);
    EXPECT_EQ(state.axes[1], -1000);
    EXPECT_FALSE(state.buttons[2]);
    device.write(FakeJoystick::record(kButton, 2, 1).substr(3));
    EXPECT_TRUE(stateAfter(joystick).buttons[2]);
}

// Bytes already in the FIFO at open time are discarded only as whole records. That is why axis 1
// stays 0, while the cut-off button record still counts once its rest arrives.
TEST(JoystickDevice, OpeningDropsWhatWaitsAndKeepsRecordsAligned) {
    testkit::TempDir dir;
    FakeJoystick device(dir.file("js0"));
    // Whole records waiting before the device is opened are dropped; a record cut short...
    device.write(bytesOf({{kAxis | kInit, 0, 100}, {kAxis, 1, -32768}}) +
                 FakeJoystick::record(kButton, 1, 1).substr(0, 4));
    Joystick joystick;
    // After this open the reader must still be aligned on record boundaries, or the following axis
    // record would be misread.
    joystick.selectDevice(device.path().c_str());
    // ...is completed by its rest, which is not taken for the start of a new record.
    device.write(FakeJoystick::record(kButton, 1, 1).substr(4) +
                 FakeJoystick::record(kAxis, 0, 32767));
    const Joystick::State state = stateAfter(joystick);
    EXPECT_TRUE(state.connected);
    EXPECT_EQ(state.axes[0], 999);
    EXPECT_EQ(state.axes[1], 0);
    EXPECT_TRUE(state.buttons[1]);
}

TEST(JoystickDevice, EndOfFileIsADisconnection) {
    testkit::TempDir dir;
    FakeJoystick device(dir.file("js0"));
    Joystick joystick;
    joystick.selectDevice(device.path().c_str());
    device.axis(1, -32768);
    device.button(3, true);
    ASSERT_TRUE(stateAfter(joystick).connected);
    // The source goes away with the stick held: nothing of it may stay.
    device.closeWriter();
    // After end of file, connected is false and every axis and button is reset to rest, even
    // though the last records held the stick forward and button 3 down.
    const Joystick::State state = stateAfter(joystick);
    EXPECT_FALSE(state.connected);
    EXPECT_EQ(state.axes, std::vector<int>(16, 0));
    EXPECT_EQ(state.buttons, std::vector<bool>(16, false));
}

TEST(JoystickDevice, DescriptorZeroIsADevice) {
    testkit::TempDir dir;
    FakeJoystick device(dir.file("js0"));
    // Closing stdin frees descriptor 0 so that the device open lands on it. A reader that treated
    // 0 as "no device" would then see nothing.
    const int savedStdin = ::dup(0);
    ASSERT_GE(savedStdin, 0);
    ::close(0);
    Joystick joystick;
    joystick.selectDevice(device.path().c_str()); // takes the lowest free descriptor: 0
    const bool onZero = ::fcntl(0, F_GETFD) >= 0;
    device.axis(3, 32767);
    const Joystick::State state = stateAfter(joystick);
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
    ASSERT_TRUE(onZero);
    EXPECT_TRUE(state.connected);
    EXPECT_EQ(state.axes[3], 999);
}

TEST(JoystickDevice, NoDeviceLeavesTheStateUntouched) {
    Joystick joystick;
    Joystick::State state;
    // Preset values show whether getState writes anything. Without a selected device it must leave
    // them as they are.
    state.connected = true;
    state.axes[1] = 123;
    joystick.getState(&state);
    EXPECT_TRUE(state.connected);
    EXPECT_EQ(state.axes[1], 123);

    // Selecting none closes the open device.
    testkit::TempDir dir;
    FakeJoystick device(dir.file("js0"));
    joystick.selectDevice(device.path().c_str());
    // -1 selects no device; the following axis write must not reach the state.
    joystick.selectDevice(-1);
    device.axis(1, 32767);
    joystick.getState(&state);
    EXPECT_EQ(state.axes[1], 123);

    // Set to -1 first, so that the expected 0 proves getCapabilities wrote them.
    int axes = -1, buttons = -1;
    joystick.getCapabilities(&axes, &buttons);
    EXPECT_EQ(axes, 0);
    EXPECT_EQ(buttons, 0);
    EXPECT_EQ(joystick.getDeviceInstanceName(), "");
}

TEST(JoystickDevice, Errors) {
    Joystick joystick;
    // Runs the call and returns the exception text, or "no exception", so each expected message is
    // compared in one line.
    const auto message = [&](auto select) {
        try {
            select();
        } catch (const JoystickException& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message([&] { joystick.selectDevice("/nonexistent/js0"); }),
              "Unable to open device.");
    // The list never holds more than js0 to js3.
    EXPECT_EQ(message([&] { joystick.selectDevice(4); }), "Index is out of range.");
    // -1 means no device, so only indices outside -1..3 are refused.
    EXPECT_EQ(message([&] { joystick.selectDevice(-2); }), "Index is out of range.");

    // A device that is no joystick answers none of the joystick requests.
    testkit::TempDir dir;
    FakeJoystick device(dir.file("js0"));
    // The FIFO opens like a device but answers no joystick request, so the capabilities read 0 and
    // the name is empty, as with no device at all.
    joystick.selectDevice(device.path().c_str());
    int axes = -1, buttons = -1;
    joystick.getCapabilities(&axes, &buttons);
    EXPECT_EQ(axes, 0);
    EXPECT_EQ(buttons, 0);
    EXPECT_EQ(joystick.getDeviceInstanceName(), "");
}

} // namespace
