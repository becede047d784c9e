/*
 * Serves the bumper's contact as a one-field JSON object.
 */
#include "MyBumper.h"

#include <QJsonObject>

MyBumper::~MyBumper() = default;

QByteArray MyBumper::data() const {
    return toJson(QJsonObject{{QStringLiteral("value"), value()}});
}
