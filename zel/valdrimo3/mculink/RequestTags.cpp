/*
 * Writes the payload-carrying host-to-board requests into byte buffers, formats them as readable
 * text, and maps a request class's runtime type to its codec. Each write() opens a TagWriter on
 * the caller's buffer with the class's Id and a fixed payload length. It then chains one typed
 * write per field in wire order and returns the writer's size(). Each print() builds one line of
 * text, using the num, word and dottedQuad helpers for floats, flags and addresses.
 * findRequestCodec fills a static open-addressed table keyed by type_info addresses on first call,
 * then probes it linearly on every call.
 */
#include "zel/valdrimo3/mculink/RequestTags.h"

#include "zel/valdrimo3/serialio/RequestCodec.h"
#include "zel/valdrimo3/serialio/VersionTags.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zel::valdrimo3::mculink::tag {

// The declared length must equal the bytes the chained fields add: 3 = one byte for motor plus two
// for speed. Fields go out in the order they are chained.
int SetMotorSpeed::write(char* out, int room) const {
    return TagWriter(out, room, Id, 3).u8(motor).i16(speed).size();
}
QString SetMotorSpeed::print() const {
    return QStringLiteral("SET_MOTOR_SPEED %1 %2").arg(motor).arg(speed);
}

// 5 = one motor byte plus four for position.
int SetMotorPosition::write(char* out, int room) const {
    return TagWriter(out, room, Id, 5).u8(motor).i32(position).size();
}
QString SetMotorPosition::print() const {
    return QStringLiteral("TAG_SET_MOTOR_POSITION %1 %2").arg(motor).arg(position);
}

// 13 = one motor byte plus three four-byte floats, sent in kp, ki, kd order.
int SetMotorPidParameters::write(char* out, int room) const {
    return TagWriter(out, room, Id, 13).u8(motor).f32(kp).f32(ki).f32(kd).size();
}
QString SetMotorPidParameters::print() const {
    // After arg(motor) fills %1, the three-string arg() fills %2, %3 and %4 in order with the
    // formatted gains.
    return QStringLiteral("TAG_SET_MOTOR_PID_PARAMETERS %1 %2 %3 %4")
        .arg(motor)
        .arg(num(kp), num(ki), num(kd));
}

int SetAllDigitalOutputs::write(char* out, int room) const {
    return TagWriter(out, room, Id, 1).u8(mask).size();
}
QString SetAllDigitalOutputs::print() const {
    return QStringLiteral("TAG_SET_ALL_DIGITAL_OUTPUTS %1").arg(mask);
}

int SetAllRelays::write(char* out, int room) const {
    return TagWriter(out, room, Id, 1).u8(mask).size();
}
QString SetAllRelays::print() const {
    return QStringLiteral("TAG_SET_ALL_RELAYS %1").arg(mask);
}

// 12 = three four-byte floats, sent as x, y, phi.
int SetOdometry::write(char* out, int room) const {
    return TagWriter(out, room, Id, 12).f32(x).f32(y).f32(phi).size();
}
QString SetOdometry::print() const {
    return QStringLiteral("TAG_SET_ODOMETRY %1 %2 %3").arg(num(x), num(y), num(phi));
}

int SetOdometryRotation::write(char* out, int room) const {
    return TagWriter(out, room, Id, 4).f32(phi).size();
}
QString SetOdometryRotation::print() const {
    return QStringLiteral("TAG_SET_ODOMETRY_ROTATION %1").arg(num(phi));
}

// The bool goes into the byte as 1 for true and 0 for false.
int SetFpgaPower::write(char* out, int room) const {
    return TagWriter(out, room, Id, 1).u8(on).size();
}
QString SetFpgaPower::print() const {
    return QStringLiteral("TAG_SET_FPGA_POWER %1").arg(word(on, "on", "off"));
}

int SetPwrOkState::write(char* out, int room) const {
    return TagWriter(out, room, Id, 1).u8(high).size();
}
QString SetPwrOkState::print() const {
    return QStringLiteral("TAG_SET_PWR_OK_STATE %1").arg(word(high, "high", "low"));
}

// 2 = the channel byte, then the ratio byte.
int SetPwm::write(char* out, int room) const {
    return TagWriter(out, room, Id, 2).u8(channel).u8(ratio).size();
}
QString SetPwm::print() const {
    return QStringLiteral("TAG_SET_PWM ch:%1 ratio:%2").arg(channel).arg(ratio);
}

int SetMotorOn::write(char* out, int room) const {
    return TagWriter(out, room, Id, 2).u8(motor).u8(on).size();
}
QString SetMotorOn::print() const {
    return QStringLiteral("TAG_SET_MOTOR_ON motor:%1 %2").arg(motor).arg(word(on, "On", "Off"));
}

int SetPwrBtn::write(char* out, int room) const {
    return TagWriter(out, room, Id, 1).u8(high).size();
}
QString SetPwrBtn::print() const {
    return QStringLiteral("TAG_SET_PWRBTN %1").arg(word(high, "High", "Low"));
}

int SetSysReset::write(char* out, int room) const {
    return TagWriter(out, room, Id, 1).u8(high).size();
}
QString SetSysReset::print() const {
    return QStringLiteral("TAG_SET_SYS_RESET %1").arg(word(high, "High", "Low"));
}

// 8 = address, then mask, four bytes each.
int SetIpAddress::write(char* out, int room) const {
    return TagWriter(out, room, Id, 8).u32(address).u32(mask).size();
}
QString SetIpAddress::print() const {
    return QStringLiteral("TAG_SET_IP_ADDRESS: %1 %2").arg(dottedQuad(address), dottedQuad(mask));
}

int SetEmergencyBumper::write(char* out, int room) const {
    return TagWriter(out, room, Id, 1).u8(on).size();
}
QString SetEmergencyBumper::print() const {
    return QStringLiteral("TAG_SET_EMERGENCY_BUMPER %1").arg(word(on, "On", "Off"));
}

int SetMotorMode::write(char* out, int room) const {
    return TagWriter(out, room, Id, 2).u8(motor).u8(mode).size();
}
QString SetMotorMode::print() const {
    // Only the text depends on mode and motor. write() sends the mode byte unchanged whatever its
    // value.
    QString text;
    switch (mode) {
    case 0:
        text = QStringLiteral("vel mode");
        break;
    case 1:
        text = QStringLiteral("pos mode");
        break;
    // Mode 2 is named gripper mode only for motor 3. For example, motor 1 with mode 2 prints
    // "TAG_SET_MOTOR_MODE motor:1 gripper mode not supported for this motor".
    case 2:
        text = motor == 3 ? QStringLiteral("gripper mode")
                          : QStringLiteral("gripper mode not supported for this motor");
        break;
    // Every mode above 2 lands here and prints the fixed word as written.
    default:
        text = QStringLiteral("unkown");
        break;
    }
    return QStringLiteral("TAG_SET_MOTOR_MODE motor:%1 %2").arg(motor).arg(text);
}

int ResetLpc::write(char* out, int room) const {
    return TagWriter(out, room, Id, 1).u8(enterBootloader).size();
}
QString ResetLpc::print() const {
    return QStringLiteral("TAG_RESET_LPC %1")
        .arg(word(enterBootloader, "Enter USB bootloader", "Simple reset"));
}

// 9 = one motor byte plus two floats, the minimum first.
int SetMotorAccelLimits::write(char* out, int room) const {
    return TagWriter(out, room, Id, 9).u8(motor).f32(minAccel).f32(maxAccel).size();
}
QString SetMotorAccelLimits::print() const {
    return QStringLiteral("TAG_SET_MOTOR_ACCEL_LIMITS %1 %2 %3")
        .arg(motor)
        .arg(num(minAccel, 2), num(maxAccel, 2));
}

int GetMotorAccelLimits::write(char* out, int room) const {
    return TagWriter(out, room, Id, 1).u8(motor).size();
}
QString GetMotorAccelLimits::print() const {
    return QStringLiteral("TAG_GET_MOTOR_ACCEL_LIMITS %1").arg(motor);
}

// Clamping happens in the initializer list, before the body runs. A dlc of 12 therefore becomes 8,
// and an identifier of 3000 becomes 2047.
CanMsg::CanMsg(unsigned short identifier, unsigned char dlc, const unsigned char* data)
    : Tag(Id), identifier(std::min(identifier, MaxIdentifier)), dlc(std::min(dlc, MaxDlc)) {
    // Zeroing first keeps every byte past dlc at 0, and write() always sends all 8 bytes. With a
    // null data pointer the message keeps its dlc but carries only zeros.
    std::memset(this->data, 0, sizeof(this->data));
    if (data) {
        // The copy is bounded by this->dlc, the clamped member, not by the parameter, so at most 8
        // bytes are read from data.
        std::memcpy(this->data, data, this->dlc);
    }
}
int CanMsg::write(char* out, int room) const {
    // 11 = two identifier bytes, one dlc byte and the full eight data bytes, whatever dlc is.
    return TagWriter(out, room, Id, 11).u16(identifier).u8(dlc).raw(data, 8).size();
}
QString CanMsg::print() const {
    // The identifier prints as three zero-padded hex digits, so 127 gives 0x07f.
    QString text = QStringLiteral("CAN_MSG: ID = 0x%1 DLC = %2 Data =")
                       .arg(identifier, 3, 16, QLatin1Char('0'))
                       .arg(dlc);
    // Only the first dlc bytes are listed, two hex digits each. For example, dlc 2 with data 1 and
    // 255 ends in " 0x01 0xff".
    for (int i = 0; i < dlc; ++i) {
        text += QStringLiteral(" 0x%1").arg(data[i], 2, 16, QLatin1Char('0'));
    }
    return text;
}

int SetNrst::write(char* out, int room) const {
    return TagWriter(out, room, Id, 1).u8(on).size();
}
QString SetNrst::print() const {
    return QStringLiteral("TAG_SET_NRST %1").arg(word(on, "on", "off"));
}

int SetBoot::write(char* out, int room) const {
    return TagWriter(out, room, Id, 1).u8(value).size();
}
QString SetBoot::print() const {
    return QStringLiteral("TAG_SET_BOOT %1").arg(value);
}

int ChargerGetVersion::write(char* out, int room) const {
    return TagWriter(out, room, Id, 1).u8(charger).size();
}

int ChargerClearError::write(char* out, int room) const {
    return TagWriter(out, room, Id, 1).u8(charger).size();
}

int SetBatteryMin::write(char* out, int room) const {
    return TagWriter(out, room, Id, 8).f32(pb).f32(nimh).size();
}
QString SetBatteryMin::print() const {
    return QStringLiteral("TAG_SET_BATTERY_MIN Pb:%1 NIMH:%2").arg(num(pb), num(nimh));
}

// The channel is sent as one byte, though key() leaves it out.
int GetGPAIN::write(char* out, int room) const {
    return TagWriter(out, room, Id, 1).u8(channel).size();
}

// 5 = the selector byte, then the four-byte value.
int SetGyroParam::write(char* out, int room) const {
    return TagWriter(out, room, Id, 5).u8(selector).f32(value).size();
}
QString SetGyroParam::print() const {
    return QStringLiteral("TAG_GYRO_SET_PARAM %1 %2").arg(selector).arg(num(value));
}

int SetMotorDebug::write(char* out, int room) const {
    return TagWriter(out, room, Id, 1).u8(motor).size();
}
QString SetMotorDebug::print() const {
    return QStringLiteral("TAG_SET_MOTOR_DEBUG motor:%1").arg(motor);
}

} // namespace zel::valdrimo3::mculink::tag

namespace zel::valdrimo3::serialio {

namespace {
// types and codecs share indices, and a null entry in types marks an empty slot. Nothing is ever
// removed, which the probing in add() and findRequestCodec depends on.
struct Codecs {
    // Open addressing on the address of the type's type_info: the library's classes are few.
    static constexpr std::size_t Slots = 256;
    const std::type_info* types[Slots] = {};
    RequestCodec codecs[Slots] = {};

    // Gives a type's home slot as its address shifted right by four, modulo 256. For example, an
    // address ending in 0x1230 gives 0x123 = 291, and 291 % 256 = 35.
    static std::size_t slotOf(const std::type_info* type) {
        return (reinterpret_cast<std::uintptr_t>(type) >> 4) % Slots;
    }
    // Linear probing steps one slot at a time from the home slot, wrapping at 256, until it finds
    // an empty slot. The loop ends because the constructor registers fewer types than there are
    // slots.
    template <class T> void add() {
        std::size_t at = slotOf(&typeid(T));
        while (types[at]) {
            at = (at + 1) % Slots;
        }
        types[at] = &typeid(T);
        codecs[at] = requestCodec<T>();
    }
    // The fold expression calls add() once per type, left to right. On collisions the order
    // decides which slot a type gets, but not whether lookups find it.
    template <class... T> void addAll() { (add<T>(), ...); }

    // Only the classes listed here can be found by findRequestCodec. A request class left out gets
    // nullptr.
    Codecs() {
        using namespace mculink::tag;
        addAll<GetHwVersion, GetSwVersion, GetDistanceSensorReadings, GetAllMotorSpeeds,
               GetAllMotorPositions, GetAllMotorPidParameters, GetOdometry,
               GetAllMotorCurrentReadings, GetAllAnalogInputs, GetAllDigitalInputs, GetBumper,
               GetPowerButton, GetFpgaPower, GetPwrOkState, GetComExpressStates,
               GetAllMotorReadings, GetIpAddress, PowerOff, GetGyroZAngle, GetCanMsg, GetNrst,
               GetBoot, GetBatteryMin, GetGyroData, GetVersionBits, GetGyroParam,
               KalmenoChargerHotswapStart, SetMotorSpeed, SetMotorPosition, SetMotorPidParameters,
               SetAllDigitalOutputs, SetAllRelays, SetOdometry, SetOdometryRotation, SetFpgaPower,
               SetPwrOkState, SetPwm, SetMotorOn, SetPwrBtn, SetSysReset, SetIpAddress,
               SetEmergencyBumper, SetMotorMode, ResetLpc, SetMotorAccelLimits, GetMotorAccelLimits,
               CanMsg, SetNrst, SetBoot, ChargerGetVersion, ChargerClearError, SetBatteryMin,
               GetGPAIN, SetGyroParam, SetMotorDebug>();
    }
};
} // namespace

// The function-local static is built once, on the first call, with language-guaranteed thread-safe
// initialization. It lives until program exit, so the returned pointer stays valid.
const RequestCodec* findRequestCodec(const std::type_info& type) {
    static const Codecs table;
    // A type_info of another copy of a class (none in a static build) is merely not found: the
    // tag is then queued through its virtual operations, as any other.
    for (std::size_t at = Codecs::slotOf(&type); table.types[at]; at = (at + 1) % Codecs::Slots) {
        if (table.types[at] == &type) {
            return &table.codecs[at];
        }
    }
    // Reached when the probe hits an empty slot without a match.
    return nullptr;
}

} // namespace zel::valdrimo3::serialio
