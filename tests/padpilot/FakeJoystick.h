#pragma once
// A FIFO that stands in for a joystick device: the test writes the device's records into it.
// The FIFO is held open for reading and writing, so writes never block and a reader that opens
// it finds it ready (a read with nothing waiting gives EAGAIN, as on a real device).

#include "zel/joystick/Event.h"

#include <string>

class FakeJoystick {
public:
    // Makes the FIFO at path (for example sandbox.input() + "/js0").
    explicit FakeJoystick(std::string path);
    ~FakeJoystick();
    FakeJoystick(const FakeJoystick&) = delete;
    FakeJoystick& operator=(const FakeJoystick&) = delete;

    const std::string& path() const { return m_path; }

    static std::string record(std::uint8_t type, std::uint8_t number, std::int16_t value);
    // Closes the test's end: a reader that has the FIFO open then reads end of file, as a
    // source that went away. Writes after it throw.
    void closeWriter();
    // Writes the bytes as they are; throws std::runtime_error when not all of them went.
    void write(const std::string& bytes);
    void axis(int number, std::int16_t value) {
        write(record(zel::joystick::axisType, static_cast<std::uint8_t>(number), value));
    }
    void button(int number, bool pressed) {
        write(record(zel::joystick::buttonType, static_cast<std::uint8_t>(number), pressed));
    }

private:
    std::string m_path;
    int m_fd = -1;
};
