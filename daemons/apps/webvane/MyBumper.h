#pragma once
// The bumper.

#include "utils.h"

#include "zel/valdrimo/api2/Robot.h"

class MyBumper : public zel::valdrimo::api2::Bumper, public Singleton<MyBumper> {
public:
    ~MyBumper() override;
    // {"value": true while the bumper has contact}
    QByteArray data() const;
};
