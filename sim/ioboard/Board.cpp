/*
 * Simulates the board side of a tag protocol. handle() takes one request body made of
 * id/length/payload tags, first advances the motor model to the given time in seconds, then lets
 * request() apply or answer each tag in order, and finally appends the periodic power and charger
 * reports. step() moves each motor's speed toward its set-point with a first-order lag and
 * integrates position from it. set() and state() serve a text interface that changes the simulated
 * readings and reports the board's state.
 */
#include "sim/ioboard/Board.h"

#include "zel/valdrimo3/mculink/ChargerTags.h"
#include "zel/valdrimo3/mculink/ReplyTags.h"
#include "zel/valdrimo3/mculink/RequestTags.h"
#include "zel/valdrimo3/mculink/utils.h"
#include "zel/valdrimo3/serialio/VersionTags.h"

#include <cmath>

namespace sim::ioboard {

using zel::valdrimo3::mculink::TagWriter;
// Requests and replies by the names of the link library's tag classes.
using namespace zel::valdrimo3::mculink::tag;
namespace serialio = zel::valdrimo3::serialio;

namespace {
// Layout: id, one length byte, then UTF-8 text cut to 255 bytes so the length fits in that byte.
QByteArray textTag(int id, const QString& text) {
    const QByteArray bytes = text.toUtf8().left(255);
    QByteArray tag;
    tag.append(static_cast<char>(id));
    tag.append(static_cast<char>(bytes.size()));
    tag.append(bytes);
    return tag;
}

// A payload too short for the float yields 0.0 instead of reading past its end. A 6-byte payload
// read at offset 5 gives 0.
float f32At(const QByteArray& p, int at) {
    return p.size() >= at + 4 ? zel::valdrimo3::mculink::decodeFloat(p.constData() + at) : 0.0f;
}

// Past the end gives 0, so an empty payload selects index 0.
int u8At(const QByteArray& p, int at) {
    return p.size() > at ? static_cast<unsigned char>(p.at(at)) : 0;
}

// Numbers are parsed as double first, then as an integer with base 0, so "0x1F" becomes 31.
bool parseNumber(const QString& text, double* value) {
    bool ok = false;
    *value = text.toDouble(&ok);
    if (!ok) {
        *value = text.toInt(&ok, 0);
    }
    return ok;
}
} // namespace

// Per-motor defaults, and every distance sensor starts at 2.0.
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
    // The first call only records the time; motion starts from the second call.
    if (m_lastStep < 0) {
        m_lastStep = now;
        return;
    }
    const double dt = now - m_lastStep;
    // A repeated or earlier time changes nothing and keeps m_lastStep.
    if (dt <= 0) {
        return;
    }
    m_lastStep = now;
    // Exact step of a first-order lag toward a constant set-point; the position integrates
    // the speed over the step.
    const double a = m_lagSeconds > 0 ? std::exp(-dt / m_lagSeconds) : 0.0;
    for (int i = 0; i < Motors; ++i) {
        // A motor switched off decays toward 0.
        const double target = m_motorOn[i] ? m_setpoint[i] : 0.0;
        const double before = m_speed[i];
        m_speed[i] = target + (before - target) * a;
        // This is the exact average speed over the step. With the numbers above: 1000 - 1000 × 1 ×
        // 0.632 ≈ 368 rpm, which is what advances the position. With no lag, the mean is the
        // target.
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
        // A trailing id with no length byte counts as length 0. A short final payload is taken as
        // far as it goes, and `at` then passes the end, which ends the loop.
        const int length = at + 1 < body.size() ? static_cast<unsigned char>(body.at(at + 1)) : 0;
        const QByteArray payload = body.mid(at + 2, length);
        ids << QString::number(id);
        // Replies follow the order of the requests, and the unsolicited reports come after all of
        // them.
        request(id, payload, &reply, &speeds);
        at += 2 + length;
    }
    unsolicited(now, &reply);
    // Example summary: "tags 5,7 speeds 0:100,1:-100". An empty body gives "tags -".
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
    *reply += TagWriter(PowerSourceReadings::Id, 16)
                  .f32(m_battery)
                  .f32(m_batteryCurrent)
                  .u8(m_externalPower)
                  .u8(m_chargers)
                  .u8(0)
                  .u8(m_battery < m_batteryMin[0])
                  .u32(0)
                  .bytes();
    for (int c = 0; c < m_chargers; ++c) {
        // Charger info is a 22-byte fixed part followed by a status text. The length byte (second
        // byte, as in textTag) is rewritten to cover the text: "Charging" gives 30.
        QByteArray info = TagWriter(ChargerInfo::Id, 22)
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
    // Motor index for the per-motor tags: the first payload byte masked to 0..3.
    const int m = u8At(p, 0) & 3;
    switch (id) {
    case serialio::GetHwVersion::Id:
        r += textTag(serialio::HwVersion::Id, m_hwVersion);
        break;
    case serialio::GetSwVersion::Id:
        r += textTag(serialio::SwVersion::Id, m_swVersion);
        break;
    case GetDistanceSensorReadings::Id: {
        TagWriter w(DistanceSensorReadings::Id, 36);
        for (float d : m_distance) {
            w.f32(d);
        }
        r += w.bytes();
        break;
    }
    case SetMotorSpeed::Id:
        // The motor byte is not masked. An index at or past Motors leaves the set-point alone but
        // still appears in the summary.
        if (p.size() >= 3) {
            const int motor = u8At(p, 0);
            // Signed 16-bit rpm at payload bytes 1..2.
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
    case GetAllMotorSpeeds::Id: {
        TagWriter w(AllMotorSpeeds::Id, 8);
        // Speeds go out rounded to whole rpm as int16.
        for (double s : m_speed) {
            w.i16(static_cast<int>(std::lround(s)));
        }
        r += w.bytes();
        break;
    }
    case SetMotorPosition::Id:
        if (p.size() >= 5) {
            // Replaces the integrated position, so any fractional ticks are lost.
            m_position[m] = zel::valdrimo3::mculink::decodeInt32(p.constData() + 1);
        }
        break;
    case GetAllMotorPositions::Id: {
        TagWriter w(AllMotorPositions::Id, 16);
        for (double x : m_position) {
            w.i32(static_cast<int>(std::llround(x)));
        }
        r += w.bytes();
        break;
    }
    // No length check: floats missing from a short payload are stored as 0.
    case SetMotorPidParameters::Id:
        m_kp[m] = f32At(p, 1);
        m_ki[m] = f32At(p, 5);
        m_kd[m] = f32At(p, 9);
        break;
    case GetAllMotorPidParameters::Id: {
        TagWriter w(AllMotorPidParameters::Id, 48);
        for (int i = 0; i < Motors; ++i) {
            w.f32(m_kp[i]).f32(m_ki[i]).f32(m_kd[i]);
        }
        r += w.bytes();
        break;
    }
    case SetAllDigitalOutputs::Id:
        m_outputs = u8At(p, 0);
        break;
    case SetAllRelays::Id:
        m_relays = u8At(p, 0);
        break;
    // x, y and rotation. SetOdometryRotation below changes only the rotation.
    case SetOdometry::Id:
        m_odometry[0] = f32At(p, 0);
        m_odometry[1] = f32At(p, 4);
        m_odometry[2] = f32At(p, 8);
        break;
    case SetOdometryRotation::Id:
        m_odometry[2] = f32At(p, 0);
        break;
    case GetOdometry::Id:
        r += TagWriter(Odometry::Id, 12)
                 .f32(m_odometry[0])
                 .f32(m_odometry[1])
                 .f32(m_odometry[2])
                 .bytes();
        break;
    case GetAllMotorCurrentReadings::Id: {
        TagWriter w(AllMotorCurrentReadings::Id, 16);
        // Current model: 0.1 + |rpm| / 2000, so 1000 rpm reports 0.6.
        for (double s : m_speed) {
            w.f32(static_cast<float>(0.1 + std::fabs(s) / 2000.0));
        }
        r += w.bytes();
        break;
    }
    case GetAllAnalogInputs::Id: {
        TagWriter w(AllAnalogInputs::Id, 32);
        for (float a : m_analog) {
            w.f32(a);
        }
        r += w.bytes();
        break;
    }
    case GetAllDigitalInputs::Id:
        r += TagWriter(AllDigitalInputs::Id, 1).u8(m_inputs).bytes();
        break;
    case GetBumper::Id:
        r += TagWriter(Bumper::Id, 1).u8(m_bumper).bytes();
        break;
    case GetPowerButton::Id:
        r += TagWriter(PowerButton::Id, 1).u8(m_powerButton).bytes();
        break;
    case SetFpgaPower::Id:
        m_fpgaPower = u8At(p, 0);
        break;
    case GetFpgaPower::Id:
        r += TagWriter(FpgaPower::Id, 1).u8(m_fpgaPower).bytes();
        break;
    case GetPwrOkState::Id:
        r += TagWriter(PwrOkState::Id, 1).u8(m_pwrOk).bytes();
        break;
    case SetPwrOkState::Id:
        m_pwrOk = u8At(p, 0);
        break;
    case SetPwm::Id:
        // The channel is masked to 0..7 before indexing.
        m_pwm[u8At(p, 0) & 7] = u8At(p, 1);
        break;
    case SetMotorOn::Id:
        m_motorOn[m] = u8At(p, 1);
        break;
    case SetPwrBtn::Id:
        m_pwrBtnLine = u8At(p, 0);
        break;
    case SetSysReset::Id:
        m_sysReset = u8At(p, 0);
        break;
    case GetComExpressStates::Id:
        // A fixed reply, independent of any state.
        r += TagWriter(ComExpressStates::Id, 5).u8(1).u8(1).u8(1).u8(0).u8(0).bytes();
        break;
    case GetAllMotorReadings::Id: {
        // Speeds, positions and currents in one tag, using the same encodings as the separate
        // tags.
        TagWriter w(AllMotorReadings::Id, 40);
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
    case GetIpAddress::Id:
        r += TagWriter(IpAddress::Id, 8).u32(m_ip).u32(m_netmask).bytes();
        break;
    case SetIpAddress::Id:
        if (p.size() >= 8) {
            m_ip = zel::valdrimo3::mculink::decodeUInt32(p.constData());
            m_netmask = zel::valdrimo3::mculink::decodeUInt32(p.constData() + 4);
        }
        break;
    case SetEmergencyBumper::Id:
        m_emergencyBumper = u8At(p, 0);
        break;
    case SetMotorMode::Id:
        m_motorMode[m] = u8At(p, 1);
        break;
    case ResetLpc::Id:
        ++m_resets;
        break;
    case PowerOff::Id:
        ++m_powerOffs;
        break;
    case SetMotorAccelLimits::Id:
        m_minAccel[m] = f32At(p, 1);
        m_maxAccel[m] = f32At(p, 5);
        break;
    case GetMotorAccelLimits::Id:
        r += TagWriter(MotorAccelLimits::Id, 9).u8(m).f32(m_minAccel[m]).f32(m_maxAccel[m]).bytes();
        break;
    case GetGyroZAngle::Id:
        r += TagWriter(GyroZAngle::Id, 8).f32(m_gyroAngle).f32(m_gyroRate).bytes();
        break;
    case GetCanMsg::Id:
        // Answers only after a full 11-byte CanMsg has been stored. A shorter stored message gets
        // no reply.
        if (m_canMsg.size() == 11) {
            r += QByteArray(1, char(CanMsg::Id)) + char(11) + m_canMsg;
        }
        break;
    case CanMsg::Id:
        // Keeps at most the first 11 bytes.
        m_canMsg = p.left(11);
        break;
    case SetNrst::Id:
        m_nrst = u8At(p, 0);
        break;
    case GetNrst::Id:
        r += TagWriter(Nrst::Id, 1).u8(m_nrst).bytes();
        break;
    case SetBoot::Id:
        m_boot = u8At(p, 0);
        break;
    case GetBoot::Id:
        r += TagWriter(Boot::Id, 1).u8(m_boot).bytes();
        break;
    case ChargerGetVersion::Id:
        // Answers only for an existing charger. The version bytes are fixed, with the charger
        // index repeated in the last one.
        if (u8At(p, 0) < m_chargers) {
            r += TagWriter(ChargerVersion::Id, 4).u8(u8At(p, 0)).u8(1).u8(2).u8(u8At(p, 0)).bytes();
        }
        break;
    // Accepted with no reply and no change of state.
    case ChargerClearError::Id:
        break;
    case SetBatteryMin::Id:
        // Both minimums are stored, but only the first is reported and used in the power report.
        m_batteryMin[0] = f32At(p, 0);
        m_batteryMin[1] = f32At(p, 4);
        break;
    case GetBatteryMin::Id:
        r += TagWriter(BatteryMin::Id, 4).f32(m_batteryMin[0]).bytes();
        break;
    case GetGyroData::Id:
        r += TagWriter(GyroData::Id, 8).u32(0).f32(m_gyroRate).bytes();
        break;
    case GetGPAIN::Id:
        // The index is masked for the array but echoed unmasked.
        r += TagWriter(GPAIN::Id, 5).u8(u8At(p, 0)).f32(m_analog[u8At(p, 0) & 7]).bytes();
        break;
    case GetVersionBits::Id:
        r += TagWriter(VersionBits::Id, 2).u8(1).u8(0).bytes();
        break;
    case SetGyroParam::Id:
        // Selector 0 sets the bias; any other value sets the scale.
        if (u8At(p, 0) == 0) {
            m_gyroBias = f32At(p, 1);
        } else {
            m_gyroScale = f32At(p, 1);
        }
        break;
    case GetGyroParam::Id:
        r += TagWriter(GyroParam::Id, 8).f32(m_gyroBias).f32(m_gyroScale).bytes();
        break;
    case KalmenoChargerHotswapStart::Id:
        break;
    case SetMotorDebug::Id: {
        // A short trace of the motor's controller: four samples 10 ms apart.
        TagWriter w(MotorDebug::Id, 6 + 4 * 8);
        // Header bytes, then per sample: set-point, rounded speed, a value derived from the speed,
        // and the error. The state does not change within the call, so all four samples are equal.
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
    // Unknown ids are ignored and get no reply.
    default:
        break;
    }
}

// Returns an empty string on success, otherwise the reason. For "version", the first non-number
// ends parsing instead of failing, so "version 1.2 abc" gives hardware "1.2" and software "abc".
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
    // need(n) holds with at least n numbers; extra numbers are ignored.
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
        // Given in milliseconds: "lag 200" sets 0.2 s, and 0 makes speeds jump.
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
    // The three-string arg() fills %1..%3 at once. Each later arg() fills the lowest remaining
    // placeholder, so %10 receives the power-off count.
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
