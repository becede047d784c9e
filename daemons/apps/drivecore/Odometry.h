#pragma once

#include "OdometryMath.h"

#include "zel/rpc/ClientInfo.h"

#include <QElapsedTimer>
#include <QObject>
#include <QVector>

class QTimer;

// Dead reckoning of the robot's pose from the wheel readings, optionally steered by a
// gyroscope, published on its own timer: every Odometry/publish_rate ms, or with a rate of 0
// each new value once.
class Odometry : public QObject {
    Q_OBJECT
public:
    static void init();
    static Odometry* singleton();
    static void done();

    Pose pose() const { return _pose; }

signals:
    void log(const QString& message, int level);
    void odometry(double x, double y, double phi, float vx, float vy, float omega,
                  unsigned int sequence);

public slots:
    void set_motor_readings(const QVector<float>& speeds, const QVector<int>& positions,
                            const QVector<float>& currents, float dt);
    void setGyroscopeInternal(double phi, double rate);
    void setGyroscopeExt(double phi, double rate, const zel::rpc::ClientInfo& sender);
    void setMotorSetpointNotZero();
    void on_set_odometry_changed(double x, double y, double phi);

private slots:
    void on_timer_timeout();

private:
    Odometry();
    bool usableAngle(double angle, const char* source);
    // A new value: with a publish rate of 0, publishes it once the event loop is free.
    void changed();

    QTimer* _timer;
    Pose _pose;
    double _gyroOffset = 0.0;
    float _vx = 0.0f;
    float _vy = 0.0f;
    float _omega = 0.0f;
    unsigned int _sequence = 0;
    QElapsedTimer _lastMotion;
    int _gyroIdleTime = 1000;
    bool _publishEachValue = false;

    static Odometry* _impl;
};
