#pragma once
// Chargers 0 and 1, each its own robot object in a two-slot table.

#include "zel/valdrimo/api2/Robot.h"

#include <QByteArray>

class MyCharger : public zel::valdrimo::api2::Charger {
public:
    explicit MyCharger(int number);
    ~MyCharger() override;

    static void init();
    // index 0 or 1; null before init() and after done().
    static MyCharger* singleton(int index);
    static void done();

    // "chargerNumber", "time", "state_number", the voltages, current and temperatures, "state"
    // and "version" ("major.minor.patch").
    QByteArray data() const;
};
