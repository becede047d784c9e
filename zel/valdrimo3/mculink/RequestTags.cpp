#include "zel/valdrimo3/mculink/RequestTags.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zel::valdrimo3::mculink::tag {

namespace {
// "%1 %2" with the id and the selector, built in one step: a key is made for every request.
QString keyWith(int id, int selector) {
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%d %d", id, selector);
    return QString::fromLatin1(text, n);
}

} // namespace

QByteArray SetMotorSpeed::encode() const {
    return TagWriter(Id, 3).u8(motor).i16(speed).bytes();
}
QString SetMotorSpeed::signature() const {
    return keyWith(Id, motor);
}
QString SetMotorSpeed::print() const {
    return QStringLiteral("SET_MOTOR_SPEED %1 %2").arg(motor).arg(speed);
}

QByteArray SetMotorPosition::encode() const {
    return TagWriter(Id, 5).u8(motor).i32(position).bytes();
}
QString SetMotorPosition::signature() const {
    return keyWith(Id, motor);
}
QString SetMotorPosition::print() const {
    return QStringLiteral("TAG_SET_MOTOR_POSITION %1 %2").arg(motor).arg(position);
}

QByteArray SetMotorPidParameters::encode() const {
    return TagWriter(Id, 13).u8(motor).f32(kp).f32(ki).f32(kd).bytes();
}
QString SetMotorPidParameters::signature() const {
    return keyWith(Id, motor);
}
QString SetMotorPidParameters::print() const {
    return QStringLiteral("TAG_SET_MOTOR_PID_PARAMETERS %1 %2 %3 %4")
        .arg(motor)
        .arg(num(kp), num(ki), num(kd));
}

QByteArray SetAllDigitalOutputs::encode() const {
    return TagWriter(Id, 1).u8(mask).bytes();
}
QString SetAllDigitalOutputs::print() const {
    return QStringLiteral("TAG_SET_ALL_DIGITAL_OUTPUTS %1").arg(mask);
}

QByteArray SetAllRelays::encode() const {
    return TagWriter(Id, 1).u8(mask).bytes();
}
QString SetAllRelays::print() const {
    return QStringLiteral("TAG_SET_ALL_RELAYS %1").arg(mask);
}

QByteArray SetOdometry::encode() const {
    return TagWriter(Id, 12).f32(x).f32(y).f32(phi).bytes();
}
QString SetOdometry::print() const {
    return QStringLiteral("TAG_SET_ODOMETRY %1 %2 %3").arg(num(x), num(y), num(phi));
}

QByteArray SetOdometryRotation::encode() const {
    return TagWriter(Id, 4).f32(phi).bytes();
}
QString SetOdometryRotation::print() const {
    return QStringLiteral("TAG_SET_ODOMETRY_ROTATION %1").arg(num(phi));
}

QByteArray SetFpgaPower::encode() const {
    return TagWriter(Id, 1).u8(on).bytes();
}
QString SetFpgaPower::print() const {
    return QStringLiteral("TAG_SET_FPGA_POWER %1").arg(word(on, "on", "off"));
}

QByteArray SetPwrOkState::encode() const {
    return TagWriter(Id, 1).u8(high).bytes();
}
QString SetPwrOkState::print() const {
    return QStringLiteral("TAG_SET_PWR_OK_STATE %1").arg(word(high, "high", "low"));
}

QByteArray SetPwm::encode() const {
    return TagWriter(Id, 2).u8(channel).u8(ratio).bytes();
}
QString SetPwm::signature() const {
    return keyWith(Id, channel);
}
QString SetPwm::print() const {
    return QStringLiteral("TAG_SET_PWM ch:%1 ratio:%2").arg(channel).arg(ratio);
}

QByteArray SetMotorOn::encode() const {
    return TagWriter(Id, 2).u8(motor).u8(on).bytes();
}
QString SetMotorOn::signature() const {
    return keyWith(Id, motor);
}
QString SetMotorOn::print() const {
    return QStringLiteral("TAG_SET_MOTOR_ON motor:%1 %2").arg(motor).arg(word(on, "On", "Off"));
}

QByteArray SetPwrBtn::encode() const {
    return TagWriter(Id, 1).u8(high).bytes();
}
QString SetPwrBtn::print() const {
    return QStringLiteral("TAG_SET_PWRBTN %1").arg(word(high, "High", "Low"));
}

QByteArray SetSysReset::encode() const {
    return TagWriter(Id, 1).u8(high).bytes();
}
QString SetSysReset::print() const {
    return QStringLiteral("TAG_SET_SYS_RESET %1").arg(word(high, "High", "Low"));
}

QByteArray SetIpAddress::encode() const {
    return TagWriter(Id, 8).u32(address).u32(mask).bytes();
}
QString SetIpAddress::print() const {
    return QStringLiteral("TAG_SET_IP_ADDRESS: %1 %2").arg(dottedQuad(address), dottedQuad(mask));
}

QByteArray SetEmergencyBumper::encode() const {
    return TagWriter(Id, 1).u8(on).bytes();
}
QString SetEmergencyBumper::print() const {
    return QStringLiteral("TAG_SET_EMERGENCY_BUMPER %1").arg(word(on, "On", "Off"));
}

QByteArray SetMotorMode::encode() const {
    return TagWriter(Id, 2).u8(motor).u8(mode).bytes();
}
QString SetMotorMode::signature() const {
    return keyWith(Id, motor);
}
QString SetMotorMode::print() const {
    QString text;
    switch (mode) {
    case 0:
        text = QStringLiteral("vel mode");
        break;
    case 1:
        text = QStringLiteral("pos mode");
        break;
    case 2:
        text = motor == 3 ? QStringLiteral("gripper mode")
                          : QStringLiteral("gripper mode not supported for this motor");
        break;
    default:
        text = QStringLiteral("unkown");
        break;
    }
    return QStringLiteral("TAG_SET_MOTOR_MODE motor:%1 %2").arg(motor).arg(text);
}

QByteArray ResetLpc::encode() const {
    return TagWriter(Id, 1).u8(enterBootloader).bytes();
}
QString ResetLpc::print() const {
    return QStringLiteral("TAG_RESET_LPC %1")
        .arg(word(enterBootloader, "Enter USB bootloader", "Simple reset"));
}

QByteArray SetMotorAccelLimits::encode() const {
    return TagWriter(Id, 9).u8(motor).f32(minAccel).f32(maxAccel).bytes();
}
QString SetMotorAccelLimits::signature() const {
    return keyWith(Id, motor);
}
QString SetMotorAccelLimits::print() const {
    return QStringLiteral("TAG_SET_MOTOR_ACCEL_LIMITS %1 %2 %3")
        .arg(motor)
        .arg(num(minAccel, 2), num(maxAccel, 2));
}

QByteArray GetMotorAccelLimits::encode() const {
    return TagWriter(Id, 1).u8(motor).bytes();
}
QString GetMotorAccelLimits::signature() const {
    return keyWith(Id, motor);
}
QString GetMotorAccelLimits::print() const {
    return QStringLiteral("TAG_GET_MOTOR_ACCEL_LIMITS %1").arg(motor);
}

CanMsg::CanMsg(unsigned short identifier, unsigned char dlc, const unsigned char* data)
    : Tag(Id), identifier(std::min(identifier, MaxIdentifier)), dlc(std::min(dlc, MaxDlc)) {
    std::memset(this->data, 0, sizeof(this->data));
    if (data) {
        std::memcpy(this->data, data, this->dlc);
    }
}
QByteArray CanMsg::encode() const {
    return TagWriter(Id, 11).u16(identifier).u8(dlc).raw(data, 8).bytes();
}
QString CanMsg::print() const {
    QString text = QStringLiteral("CAN_MSG: ID = 0x%1 DLC = %2 Data =")
                       .arg(identifier, 3, 16, QLatin1Char('0'))
                       .arg(dlc);
    for (int i = 0; i < dlc; ++i) {
        text += QStringLiteral(" 0x%1").arg(data[i], 2, 16, QLatin1Char('0'));
    }
    return text;
}

QByteArray SetNrst::encode() const {
    return TagWriter(Id, 1).u8(on).bytes();
}
QString SetNrst::signature() const {
    return QStringLiteral("%1_%2").arg(Id).arg(on ? 1 : 0);
}
QString SetNrst::print() const {
    return QStringLiteral("TAG_SET_NRST %1").arg(word(on, "on", "off"));
}

QByteArray SetBoot::encode() const {
    return TagWriter(Id, 1).u8(value).bytes();
}
QString SetBoot::print() const {
    return QStringLiteral("TAG_SET_BOOT %1").arg(value);
}

QByteArray ChargerGetVersion::encode() const {
    return TagWriter(Id, 1).u8(charger).bytes();
}
QString ChargerGetVersion::signature() const {
    return keyWith(Id, charger);
}

QByteArray ChargerClearError::encode() const {
    return TagWriter(Id, 1).u8(charger).bytes();
}
QString ChargerClearError::signature() const {
    return keyWith(Id, charger);
}

QByteArray SetBatteryMin::encode() const {
    return TagWriter(Id, 8).f32(pb).f32(nimh).bytes();
}
QString SetBatteryMin::print() const {
    return QStringLiteral("TAG_SET_BATTERY_MIN Pb:%1 NIMH:%2").arg(num(pb), num(nimh));
}

QByteArray GetGPAIN::encode() const {
    return TagWriter(Id, 1).u8(channel).bytes();
}

QByteArray SetGyroParam::encode() const {
    return TagWriter(Id, 5).u8(selector).f32(value).bytes();
}
QString SetGyroParam::print() const {
    return QStringLiteral("TAG_GYRO_SET_PARAM %1 %2").arg(selector).arg(num(value));
}

QByteArray SetMotorDebug::encode() const {
    return TagWriter(Id, 1).u8(motor).bytes();
}
QString SetMotorDebug::signature() const {
    return keyWith(Id, motor);
}
QString SetMotorDebug::print() const {
    return QStringLiteral("TAG_SET_MOTOR_DEBUG motor:%1").arg(motor);
}

} // namespace zel::valdrimo3::mculink::tag
