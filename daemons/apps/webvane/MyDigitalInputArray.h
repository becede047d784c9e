#pragma once
// The digital inputs.

#include "utils.h"

#include "zel/valdrimo/api2/Robot.h"

class MyDigitalInputArray : public zel::valdrimo::api2::DigitalInputArray,
                            public Singleton<MyDigitalInputArray> {
public:
    ~MyDigitalInputArray() override;
    // One bool per input (true when its value is above 0), input 0 first.
    QByteArray data() const;
};
