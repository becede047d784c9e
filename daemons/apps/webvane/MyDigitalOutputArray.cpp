/*
 * Parses HTTP switch bodies into 0/1 vectors for the output arrays, and applies them to the
 * digital outputs, one value per output the object reports.
 */
#include "MyDigitalOutputArray.h"

#include <QJsonArray>
#include <QJsonDocument>

bool parseSwitchArray(const QByteArray& body, int count, const QString& owner,
                      const QString& countError, std::vector<int>* values, QString* message) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        *message =
            QStringLiteral("Error: %1::setData - Invalid JSON: %2").arg(owner, error.errorString());
        return false;
    }
    // A valid document that is not an array yields an empty array here, so it fails the count
    // check unless count is 0.
    const QJsonArray array = doc.array();
    if (array.size() != count) {
        *message = QStringLiteral("Error: %1::setData - %2").arg(owner, countError);
        return false;
    }
    // Cleared only after both checks pass, so values is left as it was on failure.
    values->clear();
    for (const QJsonValue& value : array)
        values->push_back(jsonValueToBool(value) ? 1 : 0);
    return true;
}

MyDigitalOutputArray::~MyDigitalOutputArray() = default;

bool MyDigitalOutputArray::setData(const QByteArray& body) {
    // owner names the class in the logged message, and countError is the text logged when the
    // array's size differs from the count.
    return applySwitchArray(this, body, int(numDigitalOutputs()),
                            QStringLiteral("MyDigitalOutputArray"),
                            QStringLiteral("Expected array with 8 entries"));
}
