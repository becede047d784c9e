#include "Board.h"

#include "zel/valdrimo3/mculink/utils.h"

#include <cmath>

namespace sim::ioboard {

using zel::valdrimo3::mculink::TagWriter;

namespace {
QByteArray textTag(int id, const QString& text) {
    const QByteArray bytes = text.toUtf8().left(255);
    QByteArray tag;
    tag.append(static_cast<char>(id));
    tag.append(static_cast<char>(bytes.size()));
    tag.append(bytes);
    return tag;
}

float f32At(const QByteArray& p, int at) {
    return p.size() >= at + 4 ? zel::valdrimo3::mculink::decodeFloat(p.constData() + at) : 0.0f;
}

int u8At(const QByteArray& p, int at) {
    return p.size() > at ? static_cast<unsigned char>(p.at(at)) : 0;
}

bool parseNumber(const QString& text, double* value) {
    bool ok = false;
    *value = text.toDouble(&ok);
    if (!ok) {
        *value = text.toInt(&ok, 0);
    }
    return ok;
}
} // namespace

Board::Board() {
    for (int i = 0; i < Motors; ++i) {
        m_kp[i] = 1.0f;
        m_ki[i] = 0.1f;
        m_kd[i] = 0.0f;
        m_minAccel[i] = -12000.0f;
        m_maxAccel[i] = 12000.0f;
        m_motorOn[i] = true;
    }
    for (float& d : m_distance) {
        d = 2.0f;
    }
}

void Board::step(double now) {
    if (m_lastStep < 0) {
        m_lastStep = now;
        return;
    }
    const double dt = now - m_lastStep;
    if (dt <= 0) {
        return;
    }
    m_lastStep = now;
    // Exact step of a first-order lag toward a constant set-point; the position integrates
    // the speed over the step.
    const double a = m_lagSeconds > 0 ? std::exp(-dt / m_lagSeconds) : 0.0;
    for (int i = 0; i < Motors; ++i) {
        const double target = m_motorOn[i] ? m_setpoint[i] : 0.0;
        const double before = m_speed[i];
        m_speed[i] = target + (before - target) * a;
        const double meanRpm =
            target + (before - target) * (m_lagSeconds > 0 ? m_lagSeconds / dt * (1 - a) : 0.0);
        m_position[i] += meanRpm / 60.0 * dt * TicksPerRevolution;
    }
}

QByteArray Board::handle(const QByteArray& body, double now, QString* summary) {
    step(now);
    QByteArray reply;
    QStringList ids;
    QString speeds;
    int at = 0;
    while (at < body.size()) {
        const int id = static_cast<unsigned char>(body.at(at));
        const int length = at + 1 < body.size() ? static_cast<unsigned char>(body.at(at + 1)) : 0;
        const QByteArray payload = body.mid(at + 2, length);
        ids << QString::number(id);
        request(id, payload, &reply, &speeds);
        at += 2 + length;
    }
    unsolicited(now, &reply);
    if (summary) {
        *summary = QStringLiteral("tags ") + (ids.isEmpty() ? QStringLiteral("-") : ids.join(','));
        if (!speeds.isEmpty()) {
            *summary += QStringLiteral(" speeds ") + speeds;
        }
    }
    return reply;
}

void Board::unsolicited(double now, QByteArray* reply) {
    // The board reports its power source about once a second, and each charger with it.
    if (now - m_lastPowerReport < 1.0) {
        return;
    }
    m_lastPowerReport = now;
    *reply += TagWriter(65, 16)
                  .f32(m_battery)
                  .f32(m_batteryCurrent)
                  .u8(m_externalPower)
                  .u8(m_chargers)
                  .u8(0)
                  .u8(m_battery < m_batteryMin[0])
                  .u32(0)
                  .bytes();
    for (int c = 0; c < m_chargers; ++c) {
        QByteArray info = TagWriter(80, 22)
                              .u8(c)
                              .u32(static_cast<unsigned int>(now))
                              .f32(m_battery)
                              .f32(m_externalPower ? 2.0f : 0.0f)
                              .f32(25.0f)
                              .f32(25.0f)
                              .u8(m_externalPower ? 1 : 0)
                              .bytes();
        const QByteArray text = m_externalPower ? "Charging" : "Discharging";
        info[1] = static_cast<char>(22 + text.size());
        *reply += info + text;
    }
}

void Board::request(int id, const QByteArray& p, QByteArray* reply, QString* speeds) {
    QByteArray& r = *reply;
    const int m = u8At(p, 0) & 3;
    switch (id) {
    case 1:
        r += textTag(2, m_hwVersion);
        break;
    case 3:
        r += textTag(4, m_swVersion);
        break;
    case 5: {
        TagWriter w(6, 36);
        for (float d : m_distance) {
            w.f32(d);
        }
        r += w.bytes();
        break;
    }
    case 9:
        if (p.size() >= 3) {
            const int motor = u8At(p, 0);
            const int rpm = zel::valdrimo3::mculink::decodeInt16(p.constData() + 1);
            if (motor < Motors) {
                m_setpoint[motor] = rpm;
            }
            if (!speeds->isEmpty()) {
                *speeds += QLatin1Char(',');
            }
            *speeds += QStringLiteral("%1:%2").arg(motor).arg(rpm);
        }
        break;
    case 10: {
        TagWriter w(11, 8);
        for (double s : m_speed) {
            w.i16(static_cast<int>(std::lround(s)));
        }
        r += w.bytes();
        break;
    }
    case 12:
        if (p.size() >= 5) {
            m_position[m] = zel::valdrimo3::mculink::decodeInt32(p.constData() + 1);
        }
        break;
    case 13: {
        TagWriter w(14, 16);
        for (double x : m_position) {
            w.i32(static_cast<int>(std::llround(x)));
        }
        r += w.bytes();
        break;
    }
    case 15:
        m_kp[m] = f32At(p, 1);
        m_ki[m] = f32At(p, 5);
        m_kd[m] = f32At(p, 9);
        break;
    case 16: {
        TagWriter w(17, 48);
        for (int i = 0; i < Motors; ++i) {
            w.f32(m_kp[i]).f32(m_ki[i]).f32(m_kd[i]);
        }
        r += w.bytes();
        break;
    }
    case 18:
        m_outputs = u8At(p, 0);
        break;
    case 19:
        m_relays = u8At(p, 0);
        break;
    case 20:
        m_odometry[0] = f32At(p, 0);
        m_odometry[1] = f32At(p, 4);
        m_odometry[2] = f32At(p, 8);
        break;
    case 21:
        m_odometry[2] = f32At(p, 0);
        break;
    case 22:
        r += TagWriter(23, 12).f32(m_odometry[0]).f32(m_odometry[1]).f32(m_odometry[2]).bytes();
        break;
    case 26: {
        TagWriter w(27, 16);
        for (double s : m_speed) {
            w.f32(static_cast<float>(0.1 + std::fabs(s) / 2000.0));
        }
        r += w.bytes();
        break;
    }
    case 32: {
        TagWriter w(33, 32);
        for (float a : m_analog) {
            w.f32(a);
        }
        r += w.bytes();
        break;
    }
    case 34:
        r += TagWriter(35, 1).u8(m_inputs).bytes();
        break;
    case 36:
        r += TagWriter(37, 1).u8(m_bumper).bytes();
        break;
    case 38:
        r += TagWriter(39, 1).u8(m_powerButton).bytes();
        break;
    case 40:
        m_fpgaPower = u8At(p, 0);
        break;
    case 41:
        r += TagWriter(42, 1).u8(m_fpgaPower).bytes();
        break;
    case 43:
        r += TagWriter(44, 1).u8(m_pwrOk).bytes();
        break;
    case 45:
        m_pwrOk = u8At(p, 0);
        break;
    case 46:
        m_pwm[u8At(p, 0) & 7] = u8At(p, 1);
        break;
    case 47:
        m_motorOn[m] = u8At(p, 1);
        break;
    case 48:
        m_pwrBtnLine = u8At(p, 0);
        break;
    case 49:
        m_sysReset = u8At(p, 0);
        break;
    case 50:
        r += TagWriter(51, 5).u8(1).u8(1).u8(1).u8(0).u8(0).bytes();
        break;
    case 52: {
        TagWriter w(53, 40);
        for (double s : m_speed) {
            w.i16(static_cast<int>(std::lround(s)));
        }
        for (double x : m_position) {
            w.i32(static_cast<int>(std::llround(x)));
        }
        for (double s : m_speed) {
            w.f32(static_cast<float>(0.1 + std::fabs(s) / 2000.0));
        }
        r += w.bytes();
        break;
    }
    case 54:
        r += TagWriter(55, 8).u32(m_ip).u32(m_netmask).bytes();
        break;
    case 56:
        if (p.size() >= 8) {
            m_ip = zel::valdrimo3::mculink::decodeUInt32(p.constData());
            m_netmask = zel::valdrimo3::mculink::decodeUInt32(p.constData() + 4);
        }
        break;
    case 57:
        m_emergencyBumper = u8At(p, 0);
        break;
    case 58:
        m_motorMode[m] = u8At(p, 1);
        break;
    case 59:
        ++m_resets;
        break;
    case 60:
        ++m_powerOffs;
        break;
    case 66:
        m_minAccel[m] = f32At(p, 1);
        m_maxAccel[m] = f32At(p, 5);
        break;
    case 68:
        r += TagWriter(67, 9).u8(m).f32(m_minAccel[m]).f32(m_maxAccel[m]).bytes();
        break;
    case 69:
        r += TagWriter(70, 8).f32(m_gyroAngle).f32(m_gyroRate).bytes();
        break;
    case 71:
        if (m_canMsg.size() == 11) {
            r += QByteArray(1, char(72)) + char(11) + m_canMsg;
        }
        break;
    case 72:
        m_canMsg = p.left(11);
        break;
    case 73:
        m_nrst = u8At(p, 0);
        break;
    case 74:
        r += TagWriter(75, 1).u8(m_nrst).bytes();
        break;
    case 76:
        m_boot = u8At(p, 0);
        break;
    case 77:
        r += TagWriter(78, 1).u8(m_boot).bytes();
        break;
    case 83:
        if (u8At(p, 0) < m_chargers) {
            r += TagWriter(82, 4).u8(u8At(p, 0)).u8(1).u8(2).u8(u8At(p, 0)).bytes();
        }
        break;
    case 84:
        break;
    case 86:
        m_batteryMin[0] = f32At(p, 0);
        m_batteryMin[1] = f32At(p, 4);
        break;
    case 87:
        r += TagWriter(88, 4).f32(m_batteryMin[0]).bytes();
        break;
    case 89:
        r += TagWriter(90, 8).u32(0).f32(m_gyroRate).bytes();
        break;
    case 91:
        r += TagWriter(92, 5).u8(u8At(p, 0)).f32(m_analog[u8At(p, 0) & 7]).bytes();
        break;
    case 93:
        r += TagWriter(94, 2).u8(1).u8(0).bytes();
        break;
    case 95:
        if (u8At(p, 0) == 0) {
            m_gyroBias = f32At(p, 1);
        } else {
            m_gyroScale = f32At(p, 1);
        }
        break;
    case 96:
        r += TagWriter(97, 8).f32(m_gyroBias).f32(m_gyroScale).bytes();
        break;
    case 99:
        break;
    case 101: {
        // A short trace of the motor's controller: four samples 10 ms apart.
        TagWriter w(100, 6 + 4 * 8);
        w.u8(m).u32(0).u8(100);
        for (int k = 0; k < 4; ++k) {
            const int speed = static_cast<int>(std::lround(m_speed[m]));
            w.i16(m_setpoint[m])
                .i16(speed)
                .u16(100 + std::abs(speed) / 2)
                .i16(m_setpoint[m] - speed);
        }
        r += w.bytes();
        break;
    }
    default:
        break;
    }
}

QString Board::set(const QStringList& words) {
    if (words.isEmpty()) {
        return QStringLiteral("empty command");
    }
    const QString name = words.at(0);
    QVector<double> v;
    for (int i = 1; i < words.size(); ++i) {
        double x;
        if (!parseNumber(words.at(i), &x)) {
            if (name == QLatin1String("version")) {
                break;
            }
            return QStringLiteral("not a number: %1").arg(words.at(i));
        }
        v << x;
    }
    auto need = [&](int n) { return v.size() >= n; };
    if (name == QLatin1String("inputs") && need(1)) {
        m_inputs = static_cast<unsigned char>(v[0]);
    } else if (name == QLatin1String("bumper") && need(1)) {
        m_bumper = v[0] != 0;
    } else if (name == QLatin1String("powerbutton") && need(1)) {
        m_powerButton = v[0] != 0;
    } else if (name == QLatin1String("battery") && need(1)) {
        m_battery = static_cast<float>(v[0]);
        if (need(2)) {
            m_batteryCurrent = static_cast<float>(v[1]);
        }
        if (need(3)) {
            m_externalPower = v[2] != 0;
        }
    } else if (name == QLatin1String("analog") && need(2) && v[0] >= 0 && v[0] < 8) {
        m_analog[static_cast<int>(v[0])] = static_cast<float>(v[1]);
    } else if (name == QLatin1String("distance") && need(2) && v[0] >= 0 && v[0] < 9) {
        m_distance[static_cast<int>(v[0])] = static_cast<float>(v[1]);
    } else if (name == QLatin1String("gyro") && need(2)) {
        m_gyroAngle = static_cast<float>(v[0]);
        m_gyroRate = static_cast<float>(v[1]);
    } else if (name == QLatin1String("chargers") && need(1) && v[0] >= 0 && v[0] <= 3) {
        m_chargers = static_cast<int>(v[0]);
    } else if (name == QLatin1String("lag") && need(1) && v[0] >= 0) {
        m_lagSeconds = v[0] / 1000.0;
    } else if (name == QLatin1String("version") && words.size() == 3) {
        m_hwVersion = words.at(1);
        m_swVersion = words.at(2);
    } else {
        return QStringLiteral("bad command: %1").arg(words.join(' '));
    }
    return QString();
}

QString Board::state() const {
    QStringList sp, sv, ps;
    for (int i = 0; i < Motors; ++i) {
        sp << QString::number(m_setpoint[i]);
        sv << QString::number(std::lround(m_speed[i]));
        ps << QString::number(std::llround(m_position[i]));
    }
    return QStringLiteral("setpoints %1 speeds %2 positions %3 outputs %4 relays %5 inputs %6 "
                          "bumper %7 battery %8 resets %9 poweroffs %10")
        .arg(sp.join(','), sv.join(','), ps.join(','))
        .arg(m_outputs)
        .arg(m_relays)
        .arg(m_inputs)
        .arg(m_bumper ? 1 : 0)
        .arg(static_cast<double>(m_battery))
        .arg(m_resets)
        .arg(m_powerOffs);
}

} // namespace sim::ioboard
