/*
 * Keeps one Linux joystick descriptor opened without blocking, drains its waiting bytes through an
 * EventReader into the axis and button arrays, and asks the driver by ioctl for the counts and the
 * name. selectDevice opens a device and throws away the records already queued; getState then
 * applies new records and turns the error that ended the reading into the connected flag. Until a
 * device is open, every operation but the rescan does nothing or returns zeros, and close resets
 * the descriptor and the reader together.
 */
#include "zel/joystick/JoystickImpl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/joystick.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace joystick {

JoystickImpl::~JoystickImpl() {
    close();
}

void JoystickImpl::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_reader.clear();
}

void JoystickImpl::rescan() {
    m_paths.clear();
    // Only existence is tested with stat, so a node the process cannot open is still listed and
    // fails later in selectDevice.
    for (int i = 0; i < 4; ++i) {
        const std::string path = "/dev/input/js" + std::to_string(i);
        struct stat info;
        if (::stat(path.c_str(), &info) == 0)
            m_paths.push_back(path);
    }
}

std::vector<std::string> JoystickImpl::getAvailableJoysticks() {
    rescan();
    return m_paths;
}

void JoystickImpl::selectDevice(const char* path) {
    close();
    // O_NONBLOCK makes a drained device answer with EAGAIN instead of waiting; O_CLOEXEC keeps the
    // descriptor out of programs this process starts.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw JoystickException("Unable to open device.");
    m_fd = fd;
    readWaiting(false);
}

void JoystickImpl::selectDevice(int index) {
    close();
    if (index == -1)
        return;
    rescan();
    if (index < 0 || static_cast<std::size_t>(index) >= m_paths.size())
        throw JoystickException("Index is out of range.");
    selectDevice(m_paths[static_cast<std::size_t>(index)].c_str());
}

int JoystickImpl::readWaiting(bool applyRecords) {
    unsigned char buffer[64 * eventSize];
    std::size_t taken = 0;
    // The limit is checked between reads, so one call may take up to one buffer beyond
    // maxBytesPerCall; the usual end is a read failing with EAGAIN once the device is drained.
    while (taken < maxBytesPerCall) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0)
            return errno;
        // End of file: the device, or the writer of a pipe standing in for one, is gone for
        // good. It reads as the unplugged device does, or the last stick position would drive on.
        if (n == 0)
            return ENODEV;
        taken += static_cast<std::size_t>(n);
        m_reader.append(buffer, static_cast<std::size_t>(n));
        Event event;
        while (m_reader.next(event))
            if (applyRecords)
                apply(event, m_axes, m_buttons);
    }
    return 0;
}

void JoystickImpl::getState(Joystick::State* state) {
    if (m_fd < 0)
        return;
    const int error = readWaiting(true);
    // EAGAIN (drained) and 0 (limit reached, more still waiting) both mean the device still
    // answers.
    if (error == 0 || error == EAGAIN || error == EWOULDBLOCK) {
        m_connected = true;
    } else if (error == ENODEV) {
        m_connected = false;
        std::fill(m_axes.begin(), m_axes.end(), 0);
        std::fill(m_buttons.begin(), m_buttons.end(), false);
    }
    state->connected = m_connected;
    state->axes = m_axes;
    state->buttons = m_buttons;
}

void JoystickImpl::getCapabilities(int* axes, int* buttons) {
    *axes = 0;
    *buttons = 0;
    if (m_fd < 0)
        return;
    unsigned char count = 0;
    if (::ioctl(m_fd, JSIOCGAXES, &count) >= 0)
        *axes = count;
    count = 0;
    if (::ioctl(m_fd, JSIOCGBUTTONS, &count) >= 0)
        *buttons = count;
}

std::string JoystickImpl::getDeviceInstanceName() {
    if (m_fd < 0)
        return std::string();
    char name[128] = {};
    const int length = ::ioctl(m_fd, JSIOCGNAME(sizeof name), name);
    if (length < 0)
        return std::string();
    // The driver copies at most the buffer's size; the text need not end with a zero byte.
    return std::string(name,
                       strnlen(name, std::min(sizeof name, static_cast<std::size_t>(length))));
}

} // namespace joystick
} // namespace zel
