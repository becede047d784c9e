#include "MyRelayArray.h"

#include "MyDigitalOutputArray.h"

MyRelayArray::~MyRelayArray() = default;

bool MyRelayArray::setData(const QByteArray& body) {
    std::vector<int> values;
    QString message;
    if (!parseSwitchArray(body, int(numRelays()), QStringLiteral("MyRelayArray"),
                          QStringLiteral("Expected array with two entries"), &values, &message)) {
        logMessage(message, 0);
        return false;
    }
    setValues(values.data(), unsigned(values.size()));
    return true;
}
