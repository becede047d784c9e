#pragma once
// Odometry from the robot API's events, cached for the request threads.

#include "utils.h"

#include "zel/valdrimo/api2/Robot.h"

#include <QMutex>

class MyOdometry : public zel::valdrimo::api2::Odometry, public Singleton<MyOdometry> {
public:
    ~MyOdometry() override;
    // [x, y, phi, vx, vy, omega, sequence]; all 0 before the first reading. Any thread.
    QByteArray data() const;

protected:
    // Main thread (inside the pump).
    void readingsEvent(double x, double y, double phi, float vx, float vy, float omega,
                       unsigned int sequence) override;

private:
    mutable QMutex m_mutex;
    double m_x = 0, m_y = 0, m_phi = 0;
    float m_vx = 0, m_vy = 0, m_omega = 0;
    unsigned int m_sequence = 0;
};
