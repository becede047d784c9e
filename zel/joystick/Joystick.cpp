/*
 * Forwards each Joystick operation unchanged to the one JoystickImpl that the constructor creates
 * and the unique_ptr owns.
 */
#include "zel/joystick/Joystick.h"
#include "zel/joystick/JoystickImpl.h"

namespace zel {
namespace joystick {

Joystick::Joystick() : m_impl(std::make_unique<JoystickImpl>()) {}

// Defined here and not in the header because unique_ptr must see the complete JoystickImpl type to
// delete it.
Joystick::~Joystick() = default;

std::vector<std::string> Joystick::getAvailableJoysticks() {
    return m_impl->getAvailableJoysticks();
}

void Joystick::selectDevice(const char* path) {
    m_impl->selectDevice(path);
}

void Joystick::selectDevice(int index) {
    m_impl->selectDevice(index);
}

void Joystick::getState(State* state) {
    m_impl->getState(state);
}

void Joystick::getCapabilities(int* axes, int* buttons) {
    m_impl->getCapabilities(axes, buttons);
}

std::string Joystick::getDeviceInstanceName() {
    return m_impl->getDeviceInstanceName();
}

} // namespace joystick
} // namespace zel
