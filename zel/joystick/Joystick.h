#pragma once
// A Linux joystick device (/dev/input/js0 to js3), read without blocking.
//
// Joystick is a facade over one JoystickImpl; every operation forwards to it. One thread uses a
// Joystick at a time. Errors are JoystickException.

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace zel {
namespace joystick {

class JoystickImpl;

class JoystickException : public std::exception {
public:
    explicit JoystickException(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

class Joystick {
public:
    struct State {
        bool connected = false;
        std::vector<int> axes = std::vector<int>(16, 0);          // each -1000..1000
        std::vector<bool> buttons = std::vector<bool>(16, false); // buttons 0 to 15
    };

    Joystick();
    ~Joystick();
    Joystick(const Joystick&) = delete;
    Joystick& operator=(const Joystick&) = delete;

    // Rescans: "/dev/input/js0" to "/dev/input/js3", in order, each one that exists.
    std::vector<std::string> getAvailableJoysticks();

    // Closes the open device, then opens the path read-only and without blocking and discards
    // the records already waiting (the start-state records among them). Throws
    // JoystickException("Unable to open device.") when it cannot be opened; then no device is
    // open.
    void selectDevice(const char* path);
    // Closes the open device; -1 leaves none open; otherwise rescans and opens the list's entry.
    // Throws JoystickException("Index is out of range.") for an index outside the list.
    void selectDevice(int index);

    // Reads every waiting record into the axes and buttons and copies them into *state. The
    // device counts as connected after a read that finds nothing more waiting; when it is gone
    // (ENODEV, or end of file), as disconnected, with all axes and buttons cleared; another read
    // error leaves the connected flag as it was. With no device open, *state is left untouched.
    void getState(State* state);

    // The numbers of axes and buttons the device reports; 0 each with no device open or when the
    // device does not say.
    void getCapabilities(int* axes, int* buttons);
    // The device's name (up to 128 bytes); empty with no device open or when it does not say.
    std::string getDeviceInstanceName();

private:
    std::unique_ptr<JoystickImpl> m_impl;
};

} // namespace joystick
} // namespace zel
