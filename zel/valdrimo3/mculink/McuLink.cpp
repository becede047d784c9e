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

namespace {
// Queues a request without allocating.
template <class T> void request(serialio::Com& link, const T& tag) {
    char bytes[serialio::MaxTagSize];
    const int size = tag.write(bytes, sizeof bytes);
    link.produce(tag, tag.key(), bytes, size);
}
} // namespace

QByteArray McuLink::stopFrame(int motors) {
    serialio::Producer frame(nullptr, nullptr);
    for (int motor = 0; motor < motors; ++motor) {
        const SetMotorSpeed zero(motor, static_cast<short>(0));
        char bytes[serialio::MaxTagSize];
        frame.queue(zero.key(), bytes, zero.write(bytes, sizeof bytes));
    }
    return frame.produce();
}

void McuLink::getDistanceSensorReadings() {
    request(*this, GetDistanceSensorReadings());
}
void McuLink::setMotorSpeed(int motor, int speed) {
    request(*this, SetMotorSpeed(motor, static_cast<short>(speed)));
}
void McuLink::getAllMotorSpeeds() {
    request(*this, GetAllMotorSpeeds());
}
void McuLink::setMotorPosition(int motor, int position) {
    request(*this, SetMotorPosition(motor, position));
}
void McuLink::getAllMotorPositions() {
    request(*this, GetAllMotorPositions());
}
void McuLink::setMotorPidParameters(int motor, float kp, float ki, float kd) {
    request(*this, SetMotorPidParameters(motor, kp, ki, kd));
}
void McuLink::getAllMotorPidParameters() {
    request(*this, GetAllMotorPidParameters());
}
void McuLink::setAllDigitalOutputs(unsigned char mask) {
    request(*this, SetAllDigitalOutputs(mask));
}
void McuLink::setAllRelays(unsigned char mask) {
    request(*this, SetAllRelays(mask));
}
void McuLink::setOdometry(float x, float y, float phi) {
    request(*this, SetOdometry(x, y, phi));
}
void McuLink::setOdometryRotation(float phi) {
    request(*this, SetOdometryRotation(phi));
}
void McuLink::getOdometry() {
    request(*this, GetOdometry());
}
void McuLink::getAllMotorCurrentReadings() {
    request(*this, GetAllMotorCurrentReadings());
}
void McuLink::getAllAnalogInputs() {
    request(*this, GetAllAnalogInputs());
}
void McuLink::getAllDigitalInputs() {
    request(*this, GetAllDigitalInputs());
}
void McuLink::getBumper() {
    request(*this, GetBumper());
}
void McuLink::getPowerButton() {
    request(*this, GetPowerButton());
}
void McuLink::setFpgaPower(bool on) {
    request(*this, SetFpgaPower(on));
}
void McuLink::getFpgaPower() {
    request(*this, GetFpgaPower());
}
void McuLink::getPwrOkState() {
    request(*this, GetPwrOkState());
}
void McuLink::setPwrOkState(bool high) {
    request(*this, SetPwrOkState(high));
}
void McuLink::setPwm(int channel, int ratio) {
    request(*this, SetPwm(channel, static_cast<unsigned char>(ratio)));
}
void McuLink::setMotorOn(int motor, bool on) {
    request(*this, SetMotorOn(motor, on));
}
void McuLink::setPwrBtn(bool high) {
    request(*this, SetPwrBtn(high));
}
void McuLink::setSysReset(bool high) {
    request(*this, SetSysReset(high));
}
void McuLink::getComExpressStates() {
    request(*this, GetComExpressStates());
}
void McuLink::getAllMotorReadings() {
    request(*this, GetAllMotorReadings());
}
void McuLink::getIpAddress() {
    request(*this, GetIpAddress());
}
void McuLink::setIpAddress(unsigned int address, unsigned int mask) {
    request(*this, SetIpAddress(address, mask));
}
void McuLink::setEmergencyBumper(bool on) {
    request(*this, SetEmergencyBumper(on));
}
void McuLink::setMotorMode(int motor, int mode) {
    request(*this, SetMotorMode(motor, static_cast<unsigned char>(mode)));
}
void McuLink::resetLpc(bool enterBootloader) {
    request(*this, ResetLpc(enterBootloader));
}
void McuLink::powerOff() {
    request(*this, PowerOff());
}
void McuLink::setMotorAccelLimits(int motor, float minAccel, float maxAccel) {
    request(*this, SetMotorAccelLimits(motor, minAccel, maxAccel));
}
void McuLink::getMotorAccelLimits(int motor) {
    request(*this, GetMotorAccelLimits(motor));
}
void McuLink::getGyroZAngle() {
    request(*this, GetGyroZAngle());
}
void McuLink::getCanMsg() {
    request(*this, GetCanMsg());
}

void McuLink::canMsg(unsigned short id, unsigned char dlc, unsigned char* data) {
    // The first dlc bytes (at most 8) are read; a null pointer holds none.
    canMsg(id, dlc, data, data ? std::min(dlc, CanMsg::MaxDlc) : 0);
}

void McuLink::canMsg(unsigned short id, unsigned char dlc, const unsigned char* data,
                     std::size_t size) {
    const unsigned char used = std::min(dlc, CanMsg::MaxDlc);
    if ((used > 0 && !data) || size < used) {
        logCb(QStringLiteral("CAN message refused: dlc %1 but %2 data bytes given")
                  .arg(used)
                  .arg(data ? size : 0)
                  .toLatin1()
                  .constData());
        return;
    }
    request(*this, CanMsg(id, dlc, data));
}

void McuLink::setNrst(bool on) {
    request(*this, SetNrst(on));
}
void McuLink::getNrst() {
    request(*this, GetNrst());
}
void McuLink::setBoot(int value) {
    request(*this, SetBoot(value));
}
void McuLink::getBoot() {
    request(*this, GetBoot());
}
void McuLink::chargerGetVersion(int charger) {
    request(*this, ChargerGetVersion(charger));
}
void McuLink::chargerClearError(int charger) {
    request(*this, ChargerClearError(charger));
}
void McuLink::setBatteryMin(float pb, float nimh) {
    request(*this, SetBatteryMin(pb, nimh));
}
void McuLink::getBatteryMin() {
    request(*this, GetBatteryMin());
}
void McuLink::getGyroData() {
    request(*this, GetGyroData());
}
void McuLink::getGPAIN(int channel) {
    request(*this, GetGPAIN(channel));
}
void McuLink::getVersionBits() {
    request(*this, GetVersionBits());
}
void McuLink::getGyroParam() {
    request(*this, GetGyroParam());
}
void McuLink::setGyroBias(float bias) {
    request(*this, SetGyroParam(SetGyroParam::Bias, bias));
}
void McuLink::setGyroScale(float scale) {
    request(*this, SetGyroParam(SetGyroParam::Scale, scale));
}
void McuLink::setKalmenoChargerHotswapStart() {
    request(*this, KalmenoChargerHotswapStart());
}
void McuLink::setMotorDebug(int motor) {
    request(*this, SetMotorDebug(motor));
}

void McuLink::parse_i(QSharedPointer<Tag> tag) {
    const Tag* t = tag.data();
    switch (t->id) {
    case DistanceSensorReadings::Id: {
        auto r = static_cast<const DistanceSensorReadings*>(t);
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
    default:
        logCb(QStringLiteral("No action for tag %1 implemented").arg(t->id).toLatin1().constData());
        break;
    }
}

} // namespace zel::valdrimo3::mculink
