#pragma once
// The nine distance sensors.

#include "utils.h"

#include "zel/valdrimo/api2/Robot.h"

class MyDistanceSensorArray : public zel::valdrimo::api2::DistanceSensorArray,
                              public Singleton<MyDistanceSensorArray> {
public:
    ~MyDistanceSensorArray() override;
    // Nine numbers, sensor 0 first.
    QByteArray data() const;
};
