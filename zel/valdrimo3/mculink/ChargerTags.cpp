/*
 * Decoders and printers for the board's replies whose length varies or that end in text. Each
 * decode reads the reply's payload from the device by the reply's own Id, so the length has been
 * checked against the shape in the reply table. It then picks fields at fixed byte offsets through
 * PayloadView and fills a new tag. Each print turns a tag back into readable lines.
 */
#include "zel/valdrimo3/mculink/ChargerTags.h"

#include "zel/valdrimo3/mculink/ReplyReader.h"

namespace zel::valdrimo3::mculink::tag {

using serialio::makeTag;
using serialio::Tag;

QSharedPointer<Tag> ChargerInfo::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, ChargerInfo::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<ChargerInfo>();
    // Layout: charger at 0, time at 1, four floats at 5, 9, 13 and 17, state at 21 and text from
    // 22. The table's minimum of 22 bytes therefore covers every fixed field.
    tag->charger = p.i8(0);
    tag->time = p.u32(1);
    tag->batteryVoltage = p.f32(5);
    tag->chargingCurrent = p.f32(9);
    tag->bat1temp = p.f32(13);
    tag->bat2temp = p.f32(17);
    tag->state = p.i8(21);
    tag->stateText = p.text(22);
    return tag;
}
QString ChargerInfo::print() const {
    // The unit texts carry U+FFFD in front of the C, as the board's tools always showed.
    return QString::fromUtf8("TAG_CHARGER_INFO %1:\ntime: %2s\nbattery voltage: %3V\ncharging "
                             "current: %4A\nbat1 temp: %5\xEF\xBF\xBD"
                             "C\nbat2 temp: %6\xEF\xBF\xBD"
                             "C\nstate #%7: %8")
        .arg(QString::number(charger), QString::number(time), num(batteryVoltage),
             num(chargingCurrent), num(bat1temp), num(bat2temp), QString::number(state), stateText);
}

QSharedPointer<Tag> ChargerEvent::decode(QIODevice* device) {
    // The payload is read only to consume it from the device; the table gives it length 0, so the
    // id alone carries the meaning.
    readPayload(device, ChargerEvent::Id);
    return makeTag<ChargerEvent>();
}
QString ChargerEvent::print() const {
    return QStringLiteral("TAG_CHARGER_EVENT");
}

QSharedPointer<Tag> ChargerVersion::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, ChargerVersion::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<ChargerVersion>();
    tag->charger = p.i8(0);
    tag->major = p.i8(1);
    tag->minor = p.i8(2);
    tag->patch = p.i8(3);
    return tag;
}
QString ChargerVersion::print() const {
    return QStringLiteral("TAG_CHARGER_VERSION %1: %2.%3.%4")
        .arg(charger)
        .arg(major)
        .arg(minor)
        .arg(patch);
}

QSharedPointer<Tag> ChargerError::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, ChargerError::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<ChargerError>();
    tag->charger = p.i8(0);
    tag->time = p.u32(1);
    tag->message = p.text(5);
    return tag;
}
QString ChargerError::print() const {
    return QStringLiteral("TAG_CHARGER_ERROR: %1\n%2").arg(QString::number(time), message);
}

QSharedPointer<Tag> GyroData::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, GyroData::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<GyroData>();
    // Each sample is 8 bytes, a u32 time followed by an f32 value; for example, the largest
    // allowed payload of 248 bytes gives 31 samples.
    const int n = payload.size() / 8;
    for (int i = 0; i < n; ++i) {
        tag->times.append(p.u32(8 * i));
        tag->values.append(p.f32(8 * i + 4));
    }
    return tag;
}
QString GyroData::print() const {
    QString text = QStringLiteral("TAG_GYRODATA\n");
    for (int i = 0; i < times.size(); ++i) {
        // Times are right-aligned in a 10-character field so that the two columns line up.
        text += QStringLiteral("%1 | %2\n").arg(times[i], 10).arg(num(values[i]));
    }
    return text;
}

QSharedPointer<Tag> KalmenoChargerInfo::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, KalmenoChargerInfo::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<KalmenoChargerInfo>();
    tag->times = {p.u32(0), p.u32(4)};
    for (int i = 0; i < 8; ++i) {
        // Bytes 8 and 9 each hold eight flags, bit i for entry i; for example, a byte of 0x05
        // makes entries 0 and 2 true.
        tag->loading.append((p.u8(8) >> i) & 1);
        tag->connected.append((p.u8(9) >> i) & 1);
    }
    const unsigned int flags = p.u8(10);
    // Byte 10 packs three flag pairs: bits 0, 1 and 2 fill the first entries and bits 4, 5 and 6
    // the second. For example, 0x12 gives externalPower {false, true} and chargerConnected {true,
    // false}.
    tag->externalPower = {(flags & 0x01) != 0, (flags & 0x10) != 0};
    tag->chargerConnected = {(flags & 0x02) != 0, (flags & 0x20) != 0};
    tag->batteryLow = {(flags & 0x04) != 0, (flags & 0x40) != 0};
    // Milli-units are scaled in double precision, so 12000 mV is exactly 12 V.
    for (int i = 0; i < 8; ++i) {
        // Eight u16 voltages occupy bytes 11 to 26, and eight capacities occupy bytes 27 to 34.
        tag->voltages.append(static_cast<float>(p.u16(11 + 2 * i) * 0.001));
        tag->capacities.append(p.i8(27 + i));
    }
    // Two versions of three bytes each sit at 35 to 37 and 38 to 40. The table's minimum of 41
    // bytes ends exactly where the message text starts.
    for (int at : {35, 38}) {
        tag->versions.append(
            QStringLiteral("%1.%2.%3").arg(p.i8(at)).arg(p.i8(at + 1)).arg(p.i8(at + 2)));
    }
    tag->message = p.text(41);
    return tag;
}
QString KalmenoChargerInfo::print() const {
    QString text = QStringLiteral("TAG_KALMENO_CHARGER_INFO:");
    for (int i = 0; i < times.size(); ++i) {
        text += QStringLiteral("\n time %1: %2").arg(i).arg(times[i]);
    }
    for (int i = 0; i < loading.size(); ++i) {
        text += QStringLiteral("\n %1 %2").arg(i).arg(word(loading[i], "loading", "not loading"));
    }
    for (int i = 0; i < connected.size(); ++i) {
        text +=
            QStringLiteral("\n %1 %2").arg(i).arg(word(connected[i], "connected", "not connected"));
    }
    for (int i = 0; i < externalPower.size(); ++i) {
        text += QStringLiteral("\n %1 %2")
                    .arg(i)
                    .arg(word(externalPower[i], "external power", "no external power"));
    }
    for (int i = 0; i < chargerConnected.size(); ++i) {
        text += QStringLiteral("\n %1 %2")
                    .arg(i)
                    .arg(word(chargerConnected[i], "charger connected", "charger not connected"));
    }
    for (int i = 0; i < voltages.size(); ++i) {
        text += QStringLiteral("\n voltage %1: %2").arg(i).arg(num(voltages[i]));
    }
    for (int i = 0; i < capacities.size(); ++i) {
        text += QStringLiteral("\n capacity %1: %2").arg(i).arg(capacities[i]);
    }
    for (int i = 0; i < versions.size(); ++i) {
        text += QStringLiteral("\n version %1: %2").arg(i).arg(versions[i]);
    }
    // The free text follows all the listed values on a line of its own.
    return text + QLatin1Char('\n') + message;
}

QSharedPointer<Tag> MotorDebug::decode(QIODevice* device) {
    const QByteArray payload = readPayload(device, MotorDebug::Id);
    const PayloadView p(payload);
    const auto tag = makeTag<MotorDebug>();
    tag->motor = p.i8(0);
    tag->startTime = p.u32(1);
    tag->period = p.i8(5);
    // After a 6-byte header, each 8-byte record holds a setpoint, a speed, a current in
    // milli-units and a control value; for example, a 30-byte payload gives 3 records.
    const int n = (payload.size() - 6) / 8;
    for (int k = 0; k < n; ++k) {
        const int at = 6 + 8 * k;
        tag->setpoints.append(p.i16(at));
        tag->speeds.append(p.i16(at + 2));
        tag->currents.append(static_cast<float>(p.u16(at + 4) * 0.001));
        tag->controls.append(p.i16(at + 6));
    }
    return tag;
}
QString MotorDebug::print() const {
    QString text = QStringLiteral("TAG_MOTOR_DEBUG:");
    for (int k = 0; k < speeds.size(); ++k) {
        // Record times step by 0.1 × period from startTime; for example, startTime 100, period 5
        // and k 3 give 101.5.
        const float t = static_cast<float>(startTime) + static_cast<float>(k) * 0.1f * period;
        text += QStringLiteral("\n  M%1 t:%2 speed:%3 set:%4 current:%5 control:%6")
                    .arg(motor)
                    .arg(num(t))
                    .arg(speeds[k])
                    .arg(setpoints[k])
                    .arg(num(currents[k]))
                    .arg(controls[k]);
    }
    return text;
}

} // namespace zel::valdrimo3::mculink::tag
