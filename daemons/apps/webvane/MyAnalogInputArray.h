#pragma once
// The analog inputs.

#include "utils.h"

#include "zel/valdrimo/api2/Robot.h"

class MyAnalogInputArray : public zel::valdrimo::api2::AnalogInputArray,
                           public Singleton<MyAnalogInputArray> {
public:
    ~MyAnalogInputArray() override;
    // One number per input, input 0 first.
    QByteArray data() const;
};
