#pragma once

#include "zel/rpc/ClientInfo.h"

#include <QObject>
#include <QString>
#include <QVector>

class QTimer;

// The fourth motor of the omni chassis, free for an attachment such as a gripper: turns its
// set-points into board set-points by mode and cuts it off after a sustained over-current.
class Motor : public QObject {
    Q_OBJECT
public:
    explicit Motor(unsigned int motorIndex);

signals:
    // sender: of the client's command it follows, whose send time ages the set-point.
    void motor_setpoint_changed(float value, const zel::rpc::ClientInfo& sender);
    // The over-current cut-off stops the motor: drivecore's own zero, not a client's command.
    void overCurrentCutOff(int motor);
    void log(const QString& message, int level);
    void motor_mode_changed(const QString& mode);
    void gripper_state_changed(int state);
    void piControllerEnabledChanged(int motor, bool enabled);

public slots:
    void set_motor_mode(const QString& mode);
    void set_motor_readings(const QVector<float>& speeds, const QVector<int>& positions,
                            const QVector<float>& currents, float dt);
    void set_motor_setpoint(float value, const zel::rpc::ClientInfo& sender);
    void on_client_connected();

private slots:
    void on_overCurrentTimer_timeout();

private:
    enum Mode { Vel = 0, Pos = 1, Free = 2, Gripper = 3 };
    static constexpr int kWindow = 10;

    void freeSetpoint(float value, const zel::rpc::ClientInfo& sender);
    QString number() const { return QString::number(motorIndex + 1); }

    unsigned int motorIndex;
    int mode = Free;
    float setPoint = 0.0f;
    float currentWindow[kWindow] = {};
    int windowIndex = 0;
    float currentLimit = 0.0f;
    float maxCurrent = 0.0f;
    unsigned int exceedTime = 0;
    QTimer* overCurrentTimer;
    bool overCurrent = false;
    float setPointAtTrip = 0.0f;
};
