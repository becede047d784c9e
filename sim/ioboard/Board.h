#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace sim::ioboard {

// The IO board's behaviour: answers a request body with a reply body (one answer per
// request that has one, in request order), keeps what was set, and moves four motors that
// follow their speed set-points with a first-order lag and integrate their positions.
// Not thread-safe; SimBoard guards it.
class Board {
public:
    static constexpr int Motors = 4;
    // Encoder ticks per motor revolution for the positions the board reports.
    static constexpr int TicksPerRevolution = 2000;

    Board();

    // Advances the motors to the time now (seconds, monotonic).
    void step(double now);
    // The reply body for one request body. summary gets the request ids in order, and
    // "speeds m:rpm,..." when set-points came, for the frame log.
    QByteArray handle(const QByteArray& body, double now, QString* summary);
    // A "set" command of the control interface: inputs, bumper, battery, analog, distance,
    // powerbutton, gyro, chargers, lag, version. Returns an error text or an empty string.
    QString set(const QStringList& words);
    // One line: set-points, speeds, positions, outputs, relays and other remembered values.
    QString state() const;

private:
    void request(int id, const QByteArray& payload, QByteArray* reply, QString* speeds);
    void unsolicited(double now, QByteArray* reply);

    double m_lastStep = -1;
    double m_lagSeconds = 0.1;
    double m_lastPowerReport = -1e9;
    int m_setpoint[Motors] = {};
    double m_speed[Motors] = {};
    double m_position[Motors] = {};
    float m_kp[Motors], m_ki[Motors], m_kd[Motors];
    float m_minAccel[Motors], m_maxAccel[Motors];
    int m_motorMode[Motors] = {};
    bool m_motorOn[Motors];
    int m_pwm[8] = {};
    unsigned char m_outputs = 0;
    unsigned char m_relays = 0;
    unsigned char m_inputs = 0;
    bool m_bumper = false;
    bool m_powerButton = false;
    bool m_fpgaPower = true;
    bool m_pwrOk = true;
    bool m_pwrBtnLine = false;
    bool m_sysReset = false;
    bool m_emergencyBumper = false;
    bool m_nrst = false;
    int m_boot = 0;
    float m_odometry[3] = {};
    float m_analog[8] = {};
    float m_distance[9];
    float m_battery = 24.0f;
    float m_batteryCurrent = 1.5f;
    bool m_externalPower = false;
    int m_chargers = 0;
    float m_batteryMin[2] = {20.0f, 22.0f};
    float m_gyroAngle = 0, m_gyroRate = 0;
    float m_gyroBias = 0, m_gyroScale = 1;
    unsigned int m_ip = 0xC0A80001u, m_netmask = 0xFFFFFF00u;
    QByteArray m_canMsg;
    int m_resets = 0;
    int m_powerOffs = 0;
    QString m_hwVersion = QStringLiteral("3.0");
    QString m_swVersion = QStringLiteral("1.0.0-sim");
};

} // namespace sim::ioboard
