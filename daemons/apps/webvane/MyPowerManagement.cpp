/*
 * Serves the power readings as one JSON object, the voltage widened to double and the battery type
 * converted from std::string.
 */
#include "MyPowerManagement.h"

#include <QJsonObject>

MyPowerManagement::~MyPowerManagement() = default;

QByteArray MyPowerManagement::data() const {
    QJsonObject object;
    object.insert(QStringLiteral("voltage"), double(voltage()));
    object.insert(QStringLiteral("ext_power"), ext_power());
    object.insert(QStringLiteral("num_chargers"), num_chargers());
    object.insert(QStringLiteral("batteryType"), QString::fromStdString(batteryType()));
    object.insert(QStringLiteral("batteryLow"), batteryLow());
    object.insert(QStringLiteral("batteryLowShutdownCounter"), batteryLowShutdownCounter());
    return toJson(object);
}
