/*
 * Serves the digital inputs as a JSON array of bools, each true when its value is above 0.
 */
#include "MyDigitalInputArray.h"

#include <QJsonArray>

#include <vector>

MyDigitalInputArray::~MyDigitalInputArray() = default;

QByteArray MyDigitalInputArray::data() const {
    std::vector<int> inputs(numDigitalInputs());
    values(inputs.data());
    QJsonArray array;
    for (int v : inputs)
        array.append(v > 0);
    return toJson(array);
}
