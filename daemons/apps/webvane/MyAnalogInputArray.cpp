/*
 * Serves the analog inputs as a JSON array of numbers, read by the robot API into a buffer sized
 * by the input count.
 */
#include "MyAnalogInputArray.h"

#include <QJsonArray>

#include <vector>

MyAnalogInputArray::~MyAnalogInputArray() = default;

QByteArray MyAnalogInputArray::data() const {
    std::vector<float> inputs(numAnalogInputs());
    values(inputs.data());
    QJsonArray array;
    for (float v : inputs)
        array.append(double(v));
    return toJson(array);
}
