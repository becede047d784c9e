/*
 * Every SerialPort operation is passed to the owned implementation, which is the Linux one by
 * default and is deleted in the destructor. Only readAvailable and fd look at the implementation's
 * concrete type: readAvailable picks the widest reading the object offers, and fd has a descriptor
 * to give only for a Linux port.
 */
#include "zel/serialport/SerialPort.h"

#include "zel/serialport/AvailableReader.h"
#include "zel/serialport/SerialPortImpl_linux.h"

#include <typeinfo>

namespace zel::serialport {

SerialPort::SerialPort() : m_impl(new SerialPortImpl_Linux) {}
SerialPort::SerialPort(SerialPortImpl* impl) : m_impl(impl) {}
// m_impl is owned, and the copy operations are deleted so two ports never delete the same
// implementation.
SerialPort::~SerialPort() {
    delete m_impl;
}

void SerialPort::open(Port port, unsigned int speed, unsigned int readTimeoutMs) {
    m_impl->open(port, speed, readTimeoutMs);
}
void SerialPort::open(const std::string& path, unsigned int speed, unsigned int readTimeoutMs) {
    m_impl->open(path, speed, readTimeoutMs);
}
Port SerialPort::port() const {
    return m_impl->port();
}
bool SerialPort::isOpen() const {
    return m_impl->isOpen();
}
void SerialPort::close() {
    m_impl->close();
}
void SerialPort::setSpeed(unsigned int speed) {
    m_impl->setSpeed(speed);
}
unsigned int SerialPort::speed() const {
    return m_impl->speed();
}
void SerialPort::setReadTimeout(unsigned int ms) {
    m_impl->setReadTimeout(ms);
}
int SerialPort::read(unsigned char* buffer, unsigned int length) {
    return m_impl->read(buffer, length);
}
int SerialPort::readAvailable(unsigned char* buffer, unsigned int capacity) {
    // On an implementation made elsewhere only its declared operations are called: a class
    // derived from the Linux one may override any of them (or none), so the Linux port's own
    // reading serves that class alone.
    if (typeid(*m_impl) == typeid(SerialPortImpl_Linux)) {
        return static_cast<SerialPortImpl_Linux*>(m_impl)->readAvailable(buffer, capacity);
    }
    // The next choice is an implementation that also derives from AvailableReader; this cross-cast
    // works because SerialPortImpl has virtual functions.
    if (auto* reader = dynamic_cast<AvailableReader*>(m_impl)) {
        return reader->readAvailable(buffer, capacity);
    }
    // Otherwise one byte per call, and a capacity of 0 asks read for no byte at all.
    return m_impl->read(buffer, capacity > 0 ? 1 : 0);
}
int SerialPort::write(const unsigned char* buffer, unsigned int length) {
    return m_impl->write(buffer, length);
}
void SerialPort::flush() {
    m_impl->flush();
}
void SerialPort::setDTR() {
    m_impl->setDTR();
}
void SerialPort::clearDTR() {
    m_impl->clearDTR();
}
void SerialPort::setLogCb(LogCallback cb) {
    m_impl->setLogCb(cb);
}
int SerialPort::fd() const {
    // Unlike the exact type test in readAvailable, dynamic_cast also accepts classes derived from
    // the Linux port, so they report their descriptor too.
    const auto* linuxPort = dynamic_cast<const SerialPortImpl_Linux*>(m_impl);
    return linuxPort ? linuxPort->fd() : -1;
}

} // namespace zel::serialport
