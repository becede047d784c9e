/*
 * Exception of the serial-port code that carries a text; what() points into the stored string, so
 * the pointer is valid while the exception lives.
 */
#pragma once

#include <exception>
#include <string>

namespace zel::serialport {

class SerialPortException : public std::exception {
public:
    explicit SerialPortException(const std::string& message) : m_message(message) {}
    ~SerialPortException() override = default;

    const char* what() const noexcept override { return m_message.c_str(); }
    virtual std::string getMessage() const { return m_message; }

private:
    std::string m_message;
};

} // namespace zel::serialport
