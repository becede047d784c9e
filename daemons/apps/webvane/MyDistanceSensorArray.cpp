/*
 * Serves the nine distance readings as a JSON array, from a zero-filled nine-slot buffer the robot
 * API fills.
 */
#include "MyDistanceSensorArray.h"

#include <QJsonArray>

MyDistanceSensorArray::~MyDistanceSensorArray() = default;

QByteArray MyDistanceSensorArray::data() const {
    float distances9[9] = {};
    distances(distances9);
    QJsonArray array;
    for (float v : distances9)
        array.append(double(v));
    return toJson(array);
}
