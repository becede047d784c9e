#pragma once

#include <QString>

#include <exception>
#include <string>

namespace zel::valdrimo3::serialio {

// A framing error: lost bytes, a bad escape, a head inside a frame, a bad checksum.
class ParserException : public std::exception {
public:
    explicit ParserException(const QString& message) : m_message(message.toUtf8().toStdString()) {}
    ~ParserException() override = default;

    const char* what() const noexcept override { return m_message.c_str(); }
    virtual std::string getMessage() const { return m_message; }

private:
    std::string m_message;
};

} // namespace zel::valdrimo3::serialio
