/*
 * Backs the fake joystick with a named FIFO: the constructor makes it and opens it read-write
 * without blocking, test writes go straight into it, and the destructor closes the descriptor and
 * removes the FIFO. record() packs one event, with its time fixed at 1234, into the device's byte
 * layout.
 */
#include "FakeJoystick.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

FakeJoystick::FakeJoystick(std::string path) : m_path(std::move(path)) {
    if (::mkfifo(m_path.c_str(), 0666) != 0)
        throw std::runtime_error("mkfifo " + m_path + ": " + std::strerror(errno));
    // Opening read and write needs no other reader to be present, which a write-only non-blocking
    // open of a FIFO would need.
    m_fd = ::open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0)
        throw std::runtime_error("open " + m_path + ": " + std::strerror(errno));
}

FakeJoystick::~FakeJoystick() {
    closeWriter();
    ::unlink(m_path.c_str());
}

void FakeJoystick::closeWriter() {
    if (m_fd >= 0)
        ::close(m_fd);
    // Setting -1 keeps a second call, the destructor's included, from closing again; a write after
    // it fails and throws.
    m_fd = -1;
}

std::string FakeJoystick::record(std::uint8_t type, std::uint8_t number, std::int16_t value) {
    zel::joystick::Event event;
    event.time = 1234;
    event.type = type;
    event.number = number;
    event.value = value;
    unsigned char bytes[zel::joystick::eventSize];
    zel::joystick::encode(event, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

void FakeJoystick::write(const std::string& bytes) {
    if (::write(m_fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("write " + m_path + ": " + std::strerror(errno));
}
