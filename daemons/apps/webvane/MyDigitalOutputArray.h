#pragma once
// The eight digital outputs, set from HTTP clients.

#include "AdminUtil.h"
#include "utils.h"

#include "zel/valdrimo/api2/Robot.h"

#include <QByteArray>
#include <QString>
#include <vector>

// Reads a body that must be a JSON array of exactly count values into 1 or 0 each (by
// jsonValueToBool). On failure returns false with the message for the log: the parser's text
// after "Invalid JSON: " for invalid JSON, or countError for a wrong count.
bool parseSwitchArray(const QByteArray& body, int count, const QString& owner,
                      const QString& countError, std::vector<int>* values, QString* message);

// Applies a switch body to an output object (setValues with count values); logs and returns
// false when parseSwitchArray refuses it.
template <typename Array>
bool applySwitchArray(Array* array, const QByteArray& body, int count, const QString& owner,
                      const QString& countError) {
    std::vector<int> values;
    QString message;
    if (!parseSwitchArray(body, count, owner, countError, &values, &message)) {
        limitedLog("Error: switch array", 0, "%1", message);
        return false;
    }
    array->setValues(values.data(), unsigned(values.size()));
    return true;
}

class MyDigitalOutputArray : public zel::valdrimo::api2::DigitalOutputArray,
                             public Singleton<MyDigitalOutputArray> {
public:
    ~MyDigitalOutputArray() override;
    // Body: 8 values, output 0 first. False (nothing set) on invalid JSON or another count.
    bool setData(const QByteArray& body);
};
