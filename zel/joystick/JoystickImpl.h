#pragma once
// The device behind zel::joystick::Joystick; see Joystick.h for the operations.

#include "zel/joystick/Event.h"
#include "zel/joystick/Joystick.h"

#include <string>
#include <vector>

namespace zel {
namespace joystick {

class JoystickImpl {
public:
    JoystickImpl() = default;
    ~JoystickImpl();
    JoystickImpl(const JoystickImpl&) = delete;
    JoystickImpl& operator=(const JoystickImpl&) = delete;

    std::vector<std::string> getAvailableJoysticks();
    void selectDevice(const char* path);
    void selectDevice(int index);
    void getState(Joystick::State* state);
    void getCapabilities(int* axes, int* buttons);
    std::string getDeviceInstanceName();

    // The most bytes one getState or selectDevice takes from the device: a device (or a pipe
    // standing in for one) that never runs dry must not hold up the caller's loop. What is left
    // is read on the next call.
    static constexpr std::size_t maxBytesPerCall = 64 * 1024;

private:
    void close();
    void rescan();
    // Reads what is waiting, up to maxBytesPerCall; records go to the axes and buttons when
    // applyRecords is set and are dropped otherwise. Returns the error that ended the reading:
    // 0 when the limit was reached, ENODEV also at end of file.
    int readWaiting(bool applyRecords);

    int m_fd = -1; // -1: no device open (0 is a valid descriptor)
    std::vector<std::string> m_paths;
    bool m_connected = false;
    std::vector<int> m_axes = std::vector<int>(axisCount, 0);
    std::vector<bool> m_buttons = std::vector<bool>(buttonCount, false);
    EventReader m_reader;
};

} // namespace joystick
} // namespace zel
