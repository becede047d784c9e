#pragma once
// The two relays, set from HTTP clients.

#include "utils.h"

#include "zel/valdrimo/api2/Robot.h"

#include <QByteArray>

class MyRelayArray : public zel::valdrimo::api2::RelayArray, public Singleton<MyRelayArray> {
public:
    ~MyRelayArray() override;
    // Body: 2 values, relay 0 first. False (nothing set) on invalid JSON or another count.
    bool setData(const QByteArray& body);
};
