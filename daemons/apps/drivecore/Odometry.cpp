/*
 * Dead-reckons the robot's pose as a singleton: each wheel reading is turned into a body velocity
 * by DriveSystem::singleton(), then integrated over dt. Gyroscope slots replace the heading,
 * corrected by an offset that set_odometry and idle external readings adjust. The timer's timeout
 * publishes the pose, velocity and a sequence number. singleton() is null until init() is called
 * and again after done().
 */
#include "Odometry.h"

#include "ControlSettings.h"
#include "DriveSystem.h"

#include "zel/valdrimo/daemons/Config.h"

#include <QTimer>
#include <algorithm>
#include <cmath>

using zel::valdrimo::daemons::Config;

Odometry* Odometry::_impl = nullptr;

void Odometry::init() {
    // A repeated init() first deletes the previous instance.
    done();
    _impl = new Odometry;
}

Odometry* Odometry::singleton() {
    return _impl;
}

void Odometry::done() {
    delete _impl;
    _impl = nullptr;
}

Odometry::Odometry() : _timer(new QTimer(this)) {
    connect(_timer, &QTimer::timeout, this, &Odometry::on_timer_timeout);
    _lastMotion.start();
    // Kept when no Config exists.
    int publishRate = 50;
    if (Config* config = Config::singleton()) {
        _gyroIdleTime =
            config->value(QStringLiteral("Odometry/gyro_idle_time"), QStringLiteral("1000"))
                .toInt();
        publishRate =
            config->value(QStringLiteral("Odometry/publish_rate"), QStringLiteral("50")).toInt();
    }
    // An interval of 0 would publish the same pose on every pass of the event loop: instead each
    // new value is published once, when the event loop is next free. main refuses a negative
    // interval; should one come here it is taken as 0.
    _publishEachValue = publishRate <= 0;
    // In per-value mode the timer is single-shot and left stopped; changed() arms it, so a burst
    // of updates yields one publish.
    _timer->setSingleShot(_publishEachValue);
    _timer->setInterval(std::max(publishRate, 0));
    if (!_publishEachValue)
        _timer->start();
}

void Odometry::changed() {
    if (_publishEachValue && !_timer->isActive())
        _timer->start();
}

void Odometry::set_motor_readings(const QVector<float>& speeds, const QVector<int>&,
                                  const QVector<float>&, float dt) {
    // Only a real step forward in time is integrated; after a stall of more than a second the
    // pose is not made to jump.
    if (!(dt > 0.0f) || dt > 1.0f || speeds.size() < kMotorCount)
        return;
    // Writes straight into the velocity members that the next publish reports.
    DriveSystem::singleton()->unprojectVelocity(&_vx, &_vy, &_omega, speeds[0], speeds[1],
                                                speeds[2], speeds[3]);
    if (!std::isfinite(_vx) || !std::isfinite(_vy) || !std::isfinite(_omega)) {
        emit log(QStringLiteral("Odometry: wheel readings give no finite velocity"), 0);
        // Cleared so that a publish never carries a non-finite velocity.
        _vx = _vy = _omega = 0.0f;
        return;
    }
    integratePose(&_pose, _vx, _vy, _omega, dt);
    // Any nonzero velocity counts as motion for setGyroscopeExt's idle test.
    if (_vx != 0.0f || _vy != 0.0f || _omega != 0.0f)
        _lastMotion.restart();
    changed();
}

bool Odometry::usableAngle(double angle, const char* source) {
    if (std::isfinite(angle))
        return true;
    emit log(QStringLiteral("Odometry: ignoring %1 angle %2").arg(QLatin1String(source)).arg(angle),
             0);
    return false;
}

void Odometry::setGyroscopeInternal(double phi, double) {
    if (usableAngle(phi, "internal gyroscope")) {
        _pose.phi = phi - _gyroOffset;
        changed();
    }
}

void Odometry::setGyroscopeExt(double phi, double, const zel::rpc::ClientInfo&) {
    if (!usableAngle(phi, "gyroscope_ext"))
        return;
    // While the robot moved within _gyroIdleTime ms, the external gyroscope sets the heading; at
    // rest, the heading is held and the reading's drift goes into the offset. Example: phi 1.0,
    // reading 1.2 at rest gives offset 0.2; moving, a reading of 1.5 gives phi 1.3.
    if (_lastMotion.elapsed() < _gyroIdleTime) {
        _pose.phi = phi - _gyroOffset;
        changed();
    } else {
        _gyroOffset = phi - _pose.phi;
    }
}

void Odometry::setMotorSetpointNotZero() {
    _lastMotion.restart();
}

void Odometry::on_set_odometry_changed(double x, double y, double phi) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(phi)) {
        emit log(QStringLiteral("Odometry: ignoring set_odometry %1 %2 %3").arg(x).arg(y).arg(phi),
                 0);
        return;
    }
    _pose.x = x;
    _pose.y = y;
    // Shifts the offset by the change, so the gyroscope's next reading lands on the new phi.
    // Example: old phi 1.0, offset 0, new phi 0.5 gives offset 0.5, and a reading of 1.0 then maps
    // to 0.5.
    _gyroOffset += _pose.phi - phi;
    _pose.phi = phi;
    // The next publish carries sequence 0.
    _sequence = 0;
    changed();
}

void Odometry::on_timer_timeout() {
    // Integration adds to phi without bound; it is wrapped into [-pi, pi) only here, before each
    // publish.
    _pose.phi = wrapAngle(_pose.phi);
    emit odometry(_pose.x, _pose.y, _pose.phi, _vx, _vy, _omega, _sequence);
    // Counted after the emit, so the first publish after construction or a reset carries 0.
    ++_sequence;
}
