#pragma once

#include <QString>

#include <exception>
#include <string>

namespace zel::valdrimo3::serialio {

// A reply tag that cannot be decoded (bad or missing length, short payload, unknown id).
// The link drops the whole frame on it.
class TagException : public std::exception {
public:
    explicit TagException(const QString& message) : m_message(message.toUtf8().toStdString()) {}
    ~TagException() override = default;

    const char* what() const noexcept override { return m_message.c_str(); }
    virtual std::string getMessage() const { return m_message; }

private:
    std::string m_message;
};

} // namespace zel::valdrimo3::serialio
