/*
 * Turns each fixed-layout board reply into its tag and turns the tag back into log text. A static
 * decode() is called with the device just past the reply's id byte. readPayload() takes the length
 * byte and the payload and can raise TagException. PayloadView then reads little-endian fields at
 * fixed offsets, and those values fill a tag made by makeTag(). print() formats only what decode()
 * set, so its loops rely on the vector sizes decode() produced. floats() and decodeFlag() hold the
 * layouts that several replies share.
 */
#include "zel/valdrimo3/mculink/ReplyTags.h"

#include "zel/valdrimo3/mculink/ReplyReader.h"
#include "zel/valdrimo3/mculink/RequestTags.h"

namespace zel::valdrimo3::mculink::tag {

using serialio::makeTag;
using serialio::Tag;

namespace {
// Reads count floats spaced four bytes apart from offset at; at 0 with count 9 it covers bytes 0
// to 35. The vector is sized first so each slot is written by index.
QVector<float> floats(const PayloadView& p, int at, int count) {
    QVector<float> v(count);
    for (int i = 0; i < count; ++i) {
        v[i] = p.f32(at + 4 * i);
    }
    return v;
}

// A reply with a single byte read as a flag.
template <class T, bool T::*Field> QSharedPointer<Tag> decodeFlag(QIODevice* device) {
    // Field points to the tag's bool member, so this one body serves every reply here whose
    // payload is a single flag byte; T::Id selects the payload rule.
    const QByteArray payload = readPayload(device, T::Id);
    const auto tag = makeTag<T>();
    // Any nonzero byte counts as true, not only 1; a byte of 0x02 also sets the field.
    tag.data()->*Field = payload.at(0) != 0;
    return tag;
}
} // namespace

// Nine readings as floats, 36 bytes from offset 0, kept in the board's order.
QSharedPointer<Tag> DistanceSensorReadings::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, DistanceSensorReadings::Id);
    const auto tag = makeTag<DistanceSensorReadings>();
    tag->readings = floats(PayloadView(payload), 0, 9);
    return tag;
}
// One line per reading after the heading, each prefixed by its index.
QString DistanceSensorReadings::print() const {
    QString text = QStringLiteral("DISTANCE_SENSOR_READINGS:");
    for (int i = 0; i < readings.size(); ++i) {
        text += QStringLiteral("\n%1: %2").arg(i).arg(num(readings[i], 2));
    }
    return text;
}

// Four signed 16-bit speeds at offsets 0, 2, 4 and 6; the bytes 0x18 0xFC at offset 0 give -1000.
QSharedPointer<Tag> AllMotorSpeeds::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, AllMotorSpeeds::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<AllMotorSpeeds>();
    for (int i = 0; i < 4; ++i) {
        tag->speeds.append(p.i16(2 * i));
    }
    return tag;
}
QString AllMotorSpeeds::print() const {
    QString text = QStringLiteral("TAG_ALL_MOTOR_SPEEDS:");
    for (int v : speeds) {
        text += QStringLiteral(" %1").arg(v);
    }
    return text;
}

// Four signed 32-bit positions at offsets 0, 4, 8 and 12.
QSharedPointer<Tag> AllMotorPositions::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, AllMotorPositions::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<AllMotorPositions>();
    for (int i = 0; i < 4; ++i) {
        tag->positions.append(p.i32(4 * i));
    }
    return tag;
}
QString AllMotorPositions::print() const {
    QString text = QStringLiteral("TAG_ALL_MOTOR_POSITIONS:");
    for (int v : positions) {
        text += QStringLiteral(" %1").arg(v);
    }
    return text;
}

// Each motor takes a 12-byte group of kp, ki and kd, so motor 2's kp is at 24, its ki at 28 and
// its kd at 32, which makes 48 bytes in all.
QSharedPointer<Tag> AllMotorPidParameters::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, AllMotorPidParameters::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<AllMotorPidParameters>();
    for (int i = 0; i < 4; ++i) {
        tag->kp.append(p.f32(12 * i));
        tag->ki.append(p.f32(12 * i + 4));
        tag->kd.append(p.f32(12 * i + 8));
    }
    return tag;
}
// Loops over kp's size and indexes ki and kd with the same counter; this holds because decode()
// appends to all three in one loop.
QString AllMotorPidParameters::print() const {
    QString text = QStringLiteral("TAG_ALL_MOTOR_PID_PARAMETERS:\n");
    for (int i = 0; i < kp.size(); ++i) {
        text += QStringLiteral("%1 %2 %3\n").arg(num(kp[i]), num(ki[i]), num(kd[i]));
    }
    return text;
}

// x, y and phi are consecutive floats at offsets 0, 4 and 8.
QSharedPointer<Tag> Odometry::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, Odometry::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<Odometry>();
    tag->x = p.f32(0);
    tag->y = p.f32(4);
    tag->phi = p.f32(8);
    return tag;
}
QString Odometry::print() const {
    return QStringLiteral("TAG_ODOMETRY: %1 %2 %3").arg(num(x), num(y), num(phi));
}

// Four motor currents as floats over bytes 0 to 15.
QSharedPointer<Tag> AllMotorCurrentReadings::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, AllMotorCurrentReadings::Id);
    const auto tag = makeTag<AllMotorCurrentReadings>();
    tag->currents = floats(PayloadView(payload), 0, 4);
    return tag;
}
QString AllMotorCurrentReadings::print() const {
    QString text = QStringLiteral("TAG_ALL_MOTOR_CURRENT_READINGS:\n");
    for (float v : currents) {
        text += num(v, 2) + QLatin1Char('\n');
    }
    return text;
}

// Eight analog values as floats over bytes 0 to 31.
QSharedPointer<Tag> AllAnalogInputs::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, AllAnalogInputs::Id);
    const auto tag = makeTag<AllAnalogInputs>();
    tag->values = floats(PayloadView(payload), 0, 8);
    return tag;
}
QString AllAnalogInputs::print() const {
    QString text = QStringLiteral("TAG_ALL_ANALOG_INPUTS:\n");
    for (float v : values) {
        text += num(v, 2) + QLatin1Char('\n');
    }
    return text;
}

// The first payload byte is kept whole as the mask.
QSharedPointer<Tag> AllDigitalInputs::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, AllDigitalInputs::Id);
    const auto tag = makeTag<AllDigitalInputs>();
    tag->mask = static_cast<unsigned char>(payload.at(0));
    return tag;
}
QString AllDigitalInputs::print() const {
    // Two lowercase hex digits padded with zero, so a mask of 5 prints 0x05 and one of 0xA0 prints
    // 0xa0.
    return QStringLiteral("TAG_ALL_DIGITAL_INPUTS: 0x%1").arg(mask, 2, 16, QLatin1Char('0'));
}

QSharedPointer<Tag> Bumper::decode(QIODevice* device) {
    return decodeFlag<Bumper, &Bumper::hit>(device);
}
QString Bumper::print() const {
    return QStringLiteral("TAG_BUMPER: %1").arg(word(hit, "hit", "not hit"));
}

QSharedPointer<Tag> PowerButton::decode(QIODevice* device) {
    return decodeFlag<PowerButton, &PowerButton::pressed>(device);
}
QString PowerButton::print() const {
    return QStringLiteral("TAG_POWER_BUTTON %1").arg(word(pressed, "pressed", "not pressed"));
}

QSharedPointer<Tag> FpgaPower::decode(QIODevice* device) {
    return decodeFlag<FpgaPower, &FpgaPower::on>(device);
}
QString FpgaPower::print() const {
    return QStringLiteral("TAG_FPGA_POWER: %1").arg(word(on, "on", "off"));
}

QSharedPointer<Tag> PwrOkState::decode(QIODevice* device) {
    return decodeFlag<PwrOkState, &PwrOkState::high>(device);
}
QString PwrOkState::print() const {
    return QStringLiteral("TAG_PWR_OK_STATE: %1").arg(word(high, "high", "low"));
}

// Five flags of one byte each at offsets 0 to 4, in the order of the fields.
QSharedPointer<Tag> ComExpressStates::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, ComExpressStates::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<ComExpressStates>();
    tag->sus_s3 = p.flag(0);
    tag->sus_s4 = p.flag(1);
    tag->sus_s5 = p.flag(2);
    tag->thrm = p.flag(3);
    tag->thrmtrip = p.flag(4);
    return tag;
}
QString ComExpressStates::print() const {
    return QStringLiteral("TAG_SUS_STATES\nSUS_S3#  :%1\nSUS_S4# : %2\nSUS_S5# : %3\nTHRM# : "
                          "%4\nTHRMTRIP# : %5")
        .arg(word(sus_s3, "High", "Low"), word(sus_s4, "High", "Low"), word(sus_s5, "High", "Low"),
             word(thrm, "High", "Low"), word(thrmtrip, "High", "Low"));
}

// Four 16-bit speeds fill bytes 0 to 7, four 32-bit positions fill 8 to 23, and four float
// currents fill 24 to 39. Motor 1 therefore reads its fields at 2, 12 and 28.
QSharedPointer<Tag> AllMotorReadings::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, AllMotorReadings::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<AllMotorReadings>();
    for (int i = 0; i < 4; ++i) {
        tag->speeds.append(p.i16(2 * i));
        tag->positions.append(p.i32(8 + 4 * i));
        tag->currents.append(p.f32(24 + 4 * i));
    }
    return tag;
}
// One line per motor, taking index i from all three vectors; decode() keeps them the same length.
QString AllMotorReadings::print() const {
    QString text = QStringLiteral("TAG_ALL_MOTOR_READINGS:");
    for (int i = 0; i < speeds.size(); ++i) {
        text += QStringLiteral("\n M%1 vel:%2 pos:%3 current:%4")
                    .arg(i)
                    .arg(speeds[i])
                    .arg(positions[i])
                    .arg(num(currents[i], 2));
    }
    return text;
}

// The address is at 0 and the mask at 4, both unsigned 32-bit; print() hands each to dottedQuad().
QSharedPointer<Tag> IpAddress::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, IpAddress::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<IpAddress>();
    tag->address = p.u32(0);
    tag->mask = p.u32(4);
    return tag;
}
QString IpAddress::print() const {
    return QStringLiteral("TAG_IP_ADDRESS: %1 %2").arg(dottedQuad(address), dottedQuad(mask));
}

// Voltage is a float at 0 and current a float at 4, then the external-power flag at 8, a signed
// charger count at 9, the battery type code at 10, the low flag at 11, and an unsigned 32-bit
// shutdown counter at 12, for 16 bytes in all.
QSharedPointer<Tag> PowerSourceReadings::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, PowerSourceReadings::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<PowerSourceReadings>();
    tag->voltage = p.f32(0);
    tag->current = p.f32(4);
    tag->externalPower = p.flag(8);
    tag->numChargers = p.i8(9);
    // The code becomes a name; any value past 2, such as 7, yields Unknown and does not fail the
    // decode.
    switch (p.u8(10)) {
    case 0:
        tag->batteryType = QStringLiteral("Pb");
        break;
    case 1:
        tag->batteryType = QStringLiteral("NiMH");
        break;
    case 2:
        tag->batteryType = QStringLiteral("Li-Ion");
        break;
    default:
        tag->batteryType = QStringLiteral("Unknown");
        break;
    }
    tag->batteryLow = p.flag(11);
    tag->batteryShutdownCounter = static_cast<int>(p.u32(12));
    return tag;
}
QString PowerSourceReadings::print() const {
    return QStringLiteral("TAG_POWER_SOURCE_READINGS:\nVoltage: %1\nCurrent: %2\nExternal power: "
                          "%3\nNum chargers: %4\nBattery type: %5\nBattery low: %6\nBattery "
                          "shutdown counter: %7")
        .arg(num(voltage), num(current), word(externalPower, "Yes", "No"),
             QString::number(numChargers), batteryType, word(batteryLow, "Yes", "No"),
             QString::number(batteryShutdownCounter));
}

// motor is a signed byte at 0, and the two limits follow as floats at 1 and 5, so they do not sit
// on four-byte offsets.
QSharedPointer<Tag> MotorAccelLimits::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, MotorAccelLimits::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<MotorAccelLimits>();
    tag->motor = p.i8(0);
    tag->minAccel = p.f32(1);
    tag->maxAccel = p.f32(5);
    return tag;
}
QString MotorAccelLimits::print() const {
    return QStringLiteral("TAG_MOTOR_ACCEL_LIMITS motor %1\nmin: %2  max: %3")
        .arg(motor)
        .arg(num(minAccel, 2), num(maxAccel, 2));
}

QSharedPointer<Tag> GyroZAngle::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, GyroZAngle::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<GyroZAngle>();
    tag->angle = p.f32(0);
    tag->rate = p.f32(4);
    return tag;
}
QString GyroZAngle::print() const {
    return QStringLiteral("TAG_GYRO_Z_ANGLE: %1 %2\n").arg(num(angle), num(rate));
}

QSharedPointer<Tag> CanMsg::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, CanMsg::Id);
    const PayloadView p(payload);
    // The identifier is kept as the board sent it; the data length code is limited to 8, and
    // all eight data bytes are taken.
    const unsigned char* data = reinterpret_cast<const unsigned char*>(payload.constData() + 3);
    // The data starts at offset 3, after the 16-bit identifier at 0 and the length code at 2. The
    // tag is built with identifier 0 and length 8, and both are then set from the payload.
    const auto tag = makeTag<CanMsg>(0, 8, data);
    tag->identifier = static_cast<unsigned short>(p.u16(0));
    // A length byte of 12 becomes 8; values up to 8 pass unchanged.
    tag->dlc = static_cast<unsigned char>(std::min(p.u8(2), 8u));
    return tag;
}

QSharedPointer<Tag> Nrst::decode(QIODevice* device) {
    return decodeFlag<Nrst, &Nrst::on>(device);
}
QString Nrst::print() const {
    return QStringLiteral("TAG_NRST: %1").arg(word(on, "on", "off"));
}

// The byte is read unsigned, so value ranges from 0 to 255.
QSharedPointer<Tag> Boot::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, Boot::Id);
    const auto tag = makeTag<Boot>();
    tag->value = static_cast<unsigned char>(payload.at(0));
    return tag;
}
QString Boot::print() const {
    return QStringLiteral("TAG_BOOT: %1").arg(value);
}

QSharedPointer<Tag> ConfigReset::decode(QIODevice* device) {
    return decodeFlag<ConfigReset, &ConfigReset::on>(device);
}
QString ConfigReset::print() const {
    return QStringLiteral("TAG_CONFIG_RESET: %1").arg(word(on, "on", "off"));
}

// A single float at offset 0.
QSharedPointer<Tag> BatteryMin::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, BatteryMin::Id);
    const auto tag = makeTag<BatteryMin>();
    tag->voltage = PayloadView(payload).f32(0);
    return tag;
}
QString BatteryMin::print() const {
    return QStringLiteral("TAG_BATTERY_MIN: %1").arg(num(voltage));
}

// channel is a signed byte at 0, and the voltage is a float starting at byte 1.
QSharedPointer<Tag> GPAIN::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, GPAIN::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<GPAIN>();
    tag->channel = p.i8(0);
    tag->voltage = p.f32(1);
    return tag;
}
QString GPAIN::print() const {
    return QStringLiteral("TAG_GPAIN: GPAIN:%1 voltage:%2V").arg(channel).arg(num(voltage));
}

// Two flag bytes at offsets 0 and 1.
QSharedPointer<Tag> VersionBits::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, VersionBits::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<VersionBits>();
    tag->bit0 = p.flag(0);
    tag->bit1 = p.flag(1);
    return tag;
}
QString VersionBits::print() const {
    return QStringLiteral("TAG_VERSIONBITS: %1 %2").arg(word(bit0, "1", "0"), word(bit1, "1", "0"));
}

// Bias at 0 and scale at 4, both floats.
QSharedPointer<Tag> GyroParam::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, GyroParam::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<GyroParam>();
    tag->bias = p.f32(0);
    tag->scale = p.f32(4);
    return tag;
}
QString GyroParam::print() const {
    return QStringLiteral("TAG_GYRO_PARAM: %1 %2").arg(num(bias), num(scale));
}

// The text runs from offset 0 to the first zero byte or to the payload end; an empty payload gives
// a null string.
QSharedPointer<Tag> Info::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, Info::Id);
    const auto tag = makeTag<Info>();
    tag->text = PayloadView(payload).text(0);
    return tag;
}
// The text is appended as it came, so a board text that holds newlines spans several lines.
QString Info::print() const {
    return QStringLiteral("TAG_INFO: ") + text;
}

// Reads the same way as Info, under Warning's id.
QSharedPointer<Tag> Warning::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, Warning::Id);
    const auto tag = makeTag<Warning>();
    tag->text = PayloadView(payload).text(0);
    return tag;
}
QString Warning::print() const {
    return QStringLiteral("TAG_WARNING: ") + text;
}

// Reads the same way as Info, under Error's id.
QSharedPointer<Tag> Error::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, Error::Id);
    const auto tag = makeTag<Error>();
    tag->text = PayloadView(payload).text(0);
    return tag;
}
QString Error::print() const {
    return QStringLiteral("TAG_ERROR: ") + text;
}

} // namespace zel::valdrimo3::mculink::tag
