#pragma once
// Battery and power supply.

#include "utils.h"

#include "zel/valdrimo/api2/Robot.h"

class MyPowerManagement : public zel::valdrimo::api2::PowerManagement,
                          public Singleton<MyPowerManagement> {
public:
    ~MyPowerManagement() override;
    // "voltage", "ext_power", "num_chargers", "batteryType", "batteryLow",
    // "batteryLowShutdownCounter".
    QByteArray data() const;
};
