#pragma once
// The laser range finder, subscribed only while clients keep asking (as MyCamera).

#include "utils.h"

#include "zel/valdrimo/api2/Robot.h"

class MyLaserRangeFinder : public zel::valdrimo::api2::LaserRangeFinder,
                           public Singleton<MyLaserRangeFinder> {
public:
    MyLaserRangeFinder();
    ~MyLaserRangeFinder() override;
    // Any thread; null before init() and after done().
    static MyLaserRangeFinder* singleton();
    // The latest scan: "seq", "stamp", the angles, times and range limits, "ranges" and
    // "intensities" (each as many as the scan holds).
    QByteArray data() const;

private:
    IdleCountdown m_idle;
};
