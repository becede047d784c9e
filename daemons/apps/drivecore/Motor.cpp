#include "Motor.h"

#include "Client.h"

#include "zel/valdrimo/daemons/Log.h"

#include <QTimer>
#include <cmath>

Motor::Motor(unsigned int index) : motorIndex(index), overCurrentTimer(new QTimer(this)) {
    overCurrentTimer->setSingleShot(true);
    overCurrentTimer->setInterval(0);
    if (client)
        connect(client, &Client::is_connected, this, &Motor::on_client_connected);
    connect(overCurrentTimer, &QTimer::timeout, this, &Motor::on_overCurrentTimer_timeout);
}

void Motor::on_client_connected() {
    const QString prefix = QStringLiteral("~/Motor%1/").arg(motorIndex);
    const QString modeText =
        client->getParameter(prefix + QStringLiteral("mode"), QStringLiteral("free")).toString();
    if (modeText == QLatin1String("vel")) {
        mode = Vel;
        emit log(QStringLiteral("Motor%1 VelMode").arg(number()), 0);
    } else if (modeText == QLatin1String("pos")) {
        mode = Pos;
        emit log(QStringLiteral("Motor%1 PosMode").arg(number()), 0);
    } else if (modeText == QLatin1String("free")) {
        mode = Free;
        emit log(QStringLiteral("Motor%1 FreeMode").arg(number()), 0);
    } else {
        emit log(QStringLiteral("Unknown motor mode %1").arg(modeText), 1);
    }
    // The default is a double so that a fractional limit in the file is read as one.
    maxCurrent = float(client->getParameter(prefix + QStringLiteral("maxcurrent"), 1.0).toDouble());
    currentLimit = maxCurrent;
    exceedTime = client->getParameter(prefix + QStringLiteral("exceedtime"), 400).toUInt();
    overCurrentTimer->setInterval(int(exceedTime));
}

void Motor::set_motor_mode(const QString& modeText) {
    int newMode;
    if (modeText == QLatin1String("vel"))
        newMode = Vel;
    else if (modeText == QLatin1String("pos"))
        newMode = Pos;
    else if (modeText == QLatin1String("free"))
        newMode = Free;
    else if (modeText == QLatin1String("gripper"))
        newMode = Gripper;
    else {
        emit log(QStringLiteral("Unknown motor mode %1").arg(modeText), 1);
        return;
    }
    currentLimit = newMode == Gripper ? 0.0f : maxCurrent;
    if (newMode != mode) {
        emit log(QStringLiteral("Changing motor %1 to mode %2").arg(number(), modeText), 1);
        mode = newMode;
        emit motor_mode_changed(modeText);
    }
}

void Motor::set_motor_setpoint(float value, const zel::rpc::ClientInfo& sender) {
    if (!std::isfinite(value)) {
        emit log(
            QStringLiteral("Ignoring set point %1 of motor %2").arg(double(value)).arg(number()),
            0);
        return;
    }
    switch (mode) {
    case Vel:
        emit piControllerEnabledChanged(int(motorIndex), true);
        setPoint = value;
        emit motor_setpoint_changed(value, sender);
        return;
    case Pos:
        emit log(QStringLiteral("PosMode not implemented yet"), 1);
        setPoint = 0.0f;
        emit motor_setpoint_changed(0.0f, sender);
        return;
    case Gripper: {
        emit piControllerEnabledChanged(int(motorIndex), false);
        if (value > 0.0f)
            value = 255.0f;
        else if (value < 0.0f)
            value = -255.0f;
        const int state = !overCurrent ? 0 : (setPointAtTrip > 0.0f ? 1 : 2);
        emit gripper_state_changed(state);
        freeSetpoint(value, sender);
        return;
    }
    default:
        freeSetpoint(value, sender);
        return;
    }
}

void Motor::freeSetpoint(float value, const zel::rpc::ClientInfo& sender) {
    emit log(QStringLiteral("motor %1 free mode").arg(number()), 2);
    emit piControllerEnabledChanged(int(motorIndex), false);
    if (!overCurrent) {
        setPoint = value;
        emit motor_setpoint_changed(value, sender);
        return;
    }
    emit log(QStringLiteral("motor %1 over current").arg(number()), 2);
    // Only a set-point that no longer drives the way the motor ran when it tripped (zero or the
    // other way) releases the cut-off: a smaller one in the same direction would push on into
    // whatever stopped it. A trip with no direction (the set-point had just become 0) blocks none.
    const float r = setPointAtTrip;
    const bool sameWay = (r > 0.0f && value > 0.0f) || (r < 0.0f && value < 0.0f);
    if (!sameWay) {
        setPoint = value;
        overCurrent = false;
        emit log(QStringLiteral("Over current cleared for motor %1").arg(number()), 2);
        emit motor_setpoint_changed(value, sender);
    } else {
        setPoint = 0.0f;
        emit log(QStringLiteral("Reduced set point of motor %1 to %2")
                     .arg(number())
                     .arg(double(setPoint)),
                 3);
        emit motor_setpoint_changed(0.0f, sender);
    }
}

void Motor::set_motor_readings(const QVector<float>&, const QVector<int>&,
                               const QVector<float>& currents, float) {
    if (currents.size() <= int(motorIndex))
        return;
    const float reading = currents.at(int(motorIndex));
    // A reading that is not a number is left out of the window, so it cannot blind the mean.
    if (!std::isfinite(reading)) {
        emit log(QStringLiteral("motor %1 current reading %2 ignored")
                     .arg(number())
                     .arg(double(reading)),
                 2);
        return;
    }
    windowIndex = (windowIndex + 1) % kWindow;
    currentWindow[windowIndex] = reading;
    float currentSum = 0.0f;
    for (float c : currentWindow)
        currentSum += c;
    const float meanCurrent = currentSum / kWindow;
    // Every reading would post a record to the logger's queue; only one it will write is made.
    if (zel::valdrimo::daemons::instanceVerbosity() >= 3)
        emit log(QStringLiteral("motor %1 mean current %2").arg(number()).arg(double(meanCurrent)),
                 3);
    if (std::fabs(meanCurrent) > currentLimit && setPoint != 0.0f) {
        if (!overCurrentTimer->isActive())
            overCurrentTimer->start();
    } else {
        overCurrentTimer->stop();
    }
}

void Motor::on_overCurrentTimer_timeout() {
    overCurrent = true;
    setPointAtTrip = setPoint;
    emit log(QStringLiteral("Over current detected for motor %1").arg(number()), 1);
    // Not the last client's command: that one may be long past its lifetime, and a zero is
    // never stale.
    emit overCurrentCutOff(int(motorIndex));
}
