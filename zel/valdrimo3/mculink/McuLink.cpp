/*
 * Board link built on Com with the mculink Decoder. Each request method builds one request tag
 * from its arguments and hands it to produce. parse_i takes each decoded reply tag and routes its
 * fields to the callback for its id. stopFrame assembles a standalone frame of zero-speed
 * commands. The sized canMsg overload checks that enough data bytes are given before anything is
 * sent, and nothing here pairs a reply with the request that caused it.
 */
#include "zel/valdrimo3/mculink/McuLink.h"

#include "zel/valdrimo3/mculink/ChargerTags.h"
#include "zel/valdrimo3/mculink/Decoder.h"
#include "zel/valdrimo3/mculink/ReplyTags.h"
#include "zel/valdrimo3/mculink/RequestTags.h"

#include <algorithm>

namespace zel::valdrimo3::mculink {

using serialio::Tag;
using namespace tag;

McuLink::McuLink() : Com(new Decoder()) {
    setUsbName(QStringLiteral("ZEL_GmbH_Valdrimo_3"));
}

// A Producer built from two null arguments serves only to assemble bytes. Each motor's zero-speed
// tag is written into a MaxTagSize buffer and queued under its key, and produce() returns the
// frame; for example, motors = 4 gives SetMotorSpeed tags for motors 0 to 3.
QByteArray McuLink::stopFrame(int motors) {
    serialio::Producer frame(nullptr, nullptr);
    for (int motor = 0; motor < motors; ++motor) {
        // The cast to short matches the conversion setMotorSpeed applies to its speed.
        const SetMotorSpeed zero(motor, static_cast<short>(0));
        char bytes[serialio::MaxTagSize];
        // write returns the number of bytes it used, and only that many are queued.
        frame.queue(zero.key(), bytes, zero.write(bytes, sizeof bytes));
    }
    return frame.produce();
}

void McuLink::getDistanceSensorReadings() {
    produce(GetDistanceSensorReadings());
}
void McuLink::setMotorSpeed(int motor, int speed) {
    // speed is narrowed to short, so values outside -32768 to 32767 do not keep their value.
    produce(SetMotorSpeed(motor, static_cast<short>(speed)));
}
void McuLink::getAllMotorSpeeds() {
    produce(GetAllMotorSpeeds());
}
void McuLink::setMotorPosition(int motor, int position) {
    produce(SetMotorPosition(motor, position));
}
void McuLink::getAllMotorPositions() {
    produce(GetAllMotorPositions());
}
void McuLink::setMotorPidParameters(int motor, float kp, float ki, float kd) {
    produce(SetMotorPidParameters(motor, kp, ki, kd));
}
void McuLink::getAllMotorPidParameters() {
    produce(GetAllMotorPidParameters());
}
void McuLink::setAllDigitalOutputs(unsigned char mask) {
    produce(SetAllDigitalOutputs(mask));
}
void McuLink::setAllRelays(unsigned char mask) {
    produce(SetAllRelays(mask));
}
void McuLink::setOdometry(float x, float y, float phi) {
    produce(SetOdometry(x, y, phi));
}
void McuLink::setOdometryRotation(float phi) {
    produce(SetOdometryRotation(phi));
}
void McuLink::getOdometry() {
    produce(GetOdometry());
}
void McuLink::getAllMotorCurrentReadings() {
    produce(GetAllMotorCurrentReadings());
}
void McuLink::getAllAnalogInputs() {
    produce(GetAllAnalogInputs());
}
void McuLink::getAllDigitalInputs() {
    produce(GetAllDigitalInputs());
}
void McuLink::getBumper() {
    produce(GetBumper());
}
void McuLink::getPowerButton() {
    produce(GetPowerButton());
}
void McuLink::setFpgaPower(bool on) {
    produce(SetFpgaPower(on));
}
void McuLink::getFpgaPower() {
    produce(GetFpgaPower());
}
void McuLink::getPwrOkState() {
    produce(GetPwrOkState());
}
void McuLink::setPwrOkState(bool high) {
    produce(SetPwrOkState(high));
}
void McuLink::setPwm(int channel, int ratio) {
    // ratio is narrowed to unsigned char, which takes it modulo 256; for example, 300 is sent as
    // 44.
    produce(SetPwm(channel, static_cast<unsigned char>(ratio)));
}
void McuLink::setMotorOn(int motor, bool on) {
    produce(SetMotorOn(motor, on));
}
void McuLink::setPwrBtn(bool high) {
    produce(SetPwrBtn(high));
}
void McuLink::setSysReset(bool high) {
    produce(SetSysReset(high));
}
void McuLink::getComExpressStates() {
    produce(GetComExpressStates());
}
void McuLink::getAllMotorReadings() {
    produce(GetAllMotorReadings());
}
void McuLink::getIpAddress() {
    produce(GetIpAddress());
}
void McuLink::setIpAddress(unsigned int address, unsigned int mask) {
    produce(SetIpAddress(address, mask));
}
void McuLink::setEmergencyBumper(bool on) {
    produce(SetEmergencyBumper(on));
}
void McuLink::setMotorMode(int motor, int mode) {
    // mode is likewise taken modulo 256.
    produce(SetMotorMode(motor, static_cast<unsigned char>(mode)));
}
void McuLink::resetLpc(bool enterBootloader) {
    produce(ResetLpc(enterBootloader));
}
void McuLink::powerOff() {
    produce(PowerOff());
}
void McuLink::setMotorAccelLimits(int motor, float minAccel, float maxAccel) {
    produce(SetMotorAccelLimits(motor, minAccel, maxAccel));
}
void McuLink::getMotorAccelLimits(int motor) {
    produce(GetMotorAccelLimits(motor));
}
void McuLink::getGyroZAngle() {
    produce(GetGyroZAngle());
}
void McuLink::getCanMsg() {
    produce(GetCanMsg());
}

// This overload has no size, so it passes min(dlc, MaxDlc) for a non-null pointer. The sized
// overload's check then passes, and the buffer must really hold that many bytes.
void McuLink::canMsg(unsigned short id, unsigned char dlc, unsigned char* data) {
    // The first dlc bytes (at most 8) are read; a null pointer holds none.
    canMsg(id, dlc, data, data ? std::min(dlc, CanMsg::MaxDlc) : 0);
}

void McuLink::canMsg(unsigned short id, unsigned char dlc, const unsigned char* data,
                     std::size_t size) {
    // The check uses dlc capped at MaxDlc, while CanMsg receives dlc as given.
    const unsigned char used = std::min(dlc, CanMsg::MaxDlc);
    // A message is refused when bytes are needed but the pointer is null, or when fewer bytes are
    // given than needed. For example, dlc 5 with size 3 is refused, while dlc 0 with a null
    // pointer is sent.
    if ((used > 0 && !data) || size < used) {
        // The refusal is reported through logCb, and nothing is sent.
        logCb(QStringLiteral("CAN message refused: dlc %1 but %2 data bytes given")
                  .arg(used)
                  .arg(data ? size : 0)
                  .toLatin1()
                  .constData());
        return;
    }
    produce(CanMsg(id, dlc, data));
}

void McuLink::setNrst(bool on) {
    produce(SetNrst(on));
}
void McuLink::getNrst() {
    produce(GetNrst());
}
void McuLink::setBoot(int value) {
    produce(SetBoot(value));
}
void McuLink::getBoot() {
    produce(GetBoot());
}
void McuLink::chargerGetVersion(int charger) {
    produce(ChargerGetVersion(charger));
}
void McuLink::chargerClearError(int charger) {
    produce(ChargerClearError(charger));
}
void McuLink::setBatteryMin(float pb, float nimh) {
    produce(SetBatteryMin(pb, nimh));
}
void McuLink::getBatteryMin() {
    produce(GetBatteryMin());
}
void McuLink::getGyroData() {
    produce(GetGyroData());
}
void McuLink::getGPAIN(int channel) {
    produce(GetGPAIN(channel));
}
void McuLink::getVersionBits() {
    produce(GetVersionBits());
}
void McuLink::getGyroParam() {
    produce(GetGyroParam());
}
void McuLink::setGyroBias(float bias) {
    // Both gyro setters use the same request type, told apart by the parameter selector.
    produce(SetGyroParam(SetGyroParam::Bias, bias));
}
void McuLink::setGyroScale(float scale) {
    produce(SetGyroParam(SetGyroParam::Scale, scale));
}
void McuLink::setKalmenoChargerHotswapStart() {
    produce(KalmenoChargerHotswapStart());
}
void McuLink::setMotorDebug(int motor) {
    produce(SetMotorDebug(motor));
}

void McuLink::parse_i(QSharedPointer<Tag> tag) {
    // The raw pointer is used only within this call, while tag keeps the object alive.
    const Tag* t = tag.data();
    // Each case casts to the class whose Id it matched; the cast relies on the Decoder having
    // built the tag through the class listed for that id.
    switch (t->id) {
    case DistanceSensorReadings::Id: {
        auto r = static_cast<const DistanceSensorReadings*>(t);
        // Array callbacks receive a pointer into the tag's vector plus its length; the pointer
        // lives only as long as the tag does, so only for the call.
        distanceSensorReadingsCb(r->readings.constData(), r->readings.size());
        break;
    }
    case AllMotorSpeeds::Id: {
        auto r = static_cast<const AllMotorSpeeds*>(t);
        allMotorSpeedsCb(r->speeds.constData(), r->speeds.size());
        break;
    }
    case AllMotorPositions::Id: {
        auto r = static_cast<const AllMotorPositions*>(t);
        allMotorPositionsCb(r->positions.constData(), r->positions.size());
        break;
    }
    case AllMotorPidParameters::Id: {
        auto r = static_cast<const AllMotorPidParameters*>(t);
        // The three PID arrays share one count, taken from kp.
        allMotorPidParametersCb(r->kp.constData(), r->ki.constData(), r->kd.constData(),
                                r->kp.size());
        break;
    }
    case Odometry::Id: {
        auto r = static_cast<const Odometry*>(t);
        odometryCb(r->x, r->y, r->phi);
        break;
    }
    case AllMotorCurrentReadings::Id: {
        auto r = static_cast<const AllMotorCurrentReadings*>(t);
        allMotorCurrentReadingsCb(r->currents.constData(), r->currents.size());
        break;
    }
    case AllAnalogInputs::Id: {
        auto r = static_cast<const AllAnalogInputs*>(t);
        allAnalogInputsCb(r->values.constData(), r->values.size());
        break;
    }
    case AllDigitalInputs::Id:
        allDigitalInputsCb(static_cast<const AllDigitalInputs*>(t)->mask);
        break;
    case Bumper::Id:
        bumperCb(static_cast<const Bumper*>(t)->hit);
        break;
    case PowerButton::Id:
        powerButtonCb(static_cast<const PowerButton*>(t)->pressed);
        break;
    case FpgaPower::Id:
        fpgaPowerCb(static_cast<const FpgaPower*>(t)->on);
        break;
    case PwrOkState::Id:
        pwrOkStateCb(static_cast<const PwrOkState*>(t)->high);
        break;
    case ComExpressStates::Id: {
        auto r = static_cast<const ComExpressStates*>(t);
        comExpressStatesCb(r->sus_s3, r->sus_s4, r->sus_s5, r->thrm, r->thrmtrip);
        break;
    }
    case AllMotorReadings::Id: {
        auto r = static_cast<const AllMotorReadings*>(t);
        // Here too one count, taken from speeds, serves all three arrays.
        allMotorReadingsCb(r->speeds.constData(), r->positions.constData(), r->currents.constData(),
                           r->speeds.size());
        break;
    }
    case IpAddress::Id: {
        auto r = static_cast<const IpAddress*>(t);
        ipAddressCb(r->address, r->mask);
        break;
    }
    case PowerSourceReadings::Id: {
        auto r = static_cast<const PowerSourceReadings*>(t);
        // Text fields go through toLatin1(). The temporary byte array lasts until the end of the
        // full call expression, so the char pointer is valid only during the callback. Characters
        // outside Latin-1 become '?'.
        powerSourceReadingsCb(r->voltage, r->current, r->externalPower, r->numChargers,
                              r->batteryType.toLatin1().constData(), r->batteryLow,
                              r->batteryShutdownCounter);
        break;
    }
    case MotorAccelLimits::Id: {
        auto r = static_cast<const MotorAccelLimits*>(t);
        motorAccelLimitsCb(r->motor, r->minAccel, r->maxAccel);
        break;
    }
    case GyroZAngle::Id: {
        auto r = static_cast<const GyroZAngle*>(t);
        gyroZAngleCb(r->angle, r->rate);
        break;
    }
    case CanMsg::Id: {
        auto r = static_cast<const CanMsg*>(t);
        canMsgCb(r->identifier, r->dlc, r->data);
        break;
    }
    case Nrst::Id:
        nrstCb(static_cast<const Nrst*>(t)->on);
        break;
    case Boot::Id:
        bootCb(static_cast<const Boot*>(t)->value);
        break;
    case ConfigReset::Id:
        configResetCb(static_cast<const ConfigReset*>(t)->on);
        break;
    case ChargerInfo::Id: {
        auto r = static_cast<const ChargerInfo*>(t);
        chargerInfoCb(r->charger, r->time, r->batteryVoltage, r->chargingCurrent, r->bat1temp,
                      r->bat2temp, r->state, r->stateText.toLatin1().constData());
        break;
    }
    case ChargerVersion::Id: {
        auto r = static_cast<const ChargerVersion*>(t);
        chargerVersionCb(r->charger, r->major, r->minor, r->patch);
        break;
    }
    case ChargerError::Id: {
        auto r = static_cast<const ChargerError*>(t);
        chargerErrorCb(r->charger, r->time, r->message.toLatin1().constData());
        break;
    }
    case BatteryMin::Id:
        batteryMinCb(static_cast<const BatteryMin*>(t)->voltage);
        break;
    case GyroData::Id: {
        auto r = static_cast<const GyroData*>(t);
        // Times and values are passed with their own counts, which are equal because decode
        // appends them in pairs.
        gyroDataCb(r->times.constData(), r->times.size(), r->values.constData(), r->values.size());
        break;
    }
    case GPAIN::Id: {
        auto r = static_cast<const GPAIN*>(t);
        gpainCb(r->channel, r->voltage);
        break;
    }
    case VersionBits::Id: {
        auto r = static_cast<const VersionBits*>(t);
        versionBitsCb(r->bit0, r->bit1);
        break;
    }
    case GyroParam::Id: {
        auto r = static_cast<const GyroParam*>(t);
        gyroParamCb(r->bias, r->scale);
        break;
    }
    case KalmenoChargerInfo::Id: {
        auto r = static_cast<const KalmenoChargerInfo*>(t);
        // The Kalmeno and motor-debug callbacks take the vectors and strings themselves rather
        // than raw pointers.
        kalmenoChargerInfoCb(r->times, r->loading, r->connected, r->externalPower,
                             r->chargerConnected, r->voltages, r->capacities, r->batteryLow,
                             r->versions, r->message);
        break;
    }
    case MotorDebug::Id: {
        auto r = static_cast<const MotorDebug*>(t);
        motorDebugCb(r->motor, r->startTime, r->period, r->speeds, r->setpoints, r->currents,
                     r->controls);
        break;
    }
    case Info::Id:
        infoCb(static_cast<const Info*>(t)->text.toLatin1().constData());
        break;
    case Warning::Id:
        warningCb(static_cast<const Warning*>(t)->text.toLatin1().constData());
        break;
    case Error::Id:
        errorCb(static_cast<const Error*>(t)->text.toLatin1().constData());
        break;
    // Ids that are in the Decoder's table but have no case here, such as ChargerEvent, are
    // reported through logCb.
    default:
        logCb(QStringLiteral("No action for tag %1 implemented").arg(t->id).toLatin1().constData());
        break;
    }
}

} // namespace zel::valdrimo3::mculink
