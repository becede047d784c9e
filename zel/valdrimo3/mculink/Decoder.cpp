#include "zel/valdrimo3/mculink/Decoder.h"

#include "zel/valdrimo3/mculink/ChargerTags.h"
#include "zel/valdrimo3/mculink/ReplyTags.h"
#include "zel/valdrimo3/mculink/RequestTags.h"
#include "zel/valdrimo3/mculink/TagException.h"

namespace zel::valdrimo3::mculink {

QSharedPointer<serialio::Tag> Decoder::decode(int id, QIODevice* device) {
    using namespace tag;
    switch (id) {
    case DistanceSensorReadings::Id:
        return DistanceSensorReadings::decode(device);
    case AllMotorSpeeds::Id:
        return AllMotorSpeeds::decode(device);
    case AllMotorPositions::Id:
        return AllMotorPositions::decode(device);
    case AllMotorPidParameters::Id:
        return AllMotorPidParameters::decode(device);
    case Odometry::Id:
        return Odometry::decode(device);
    case AllMotorCurrentReadings::Id:
        return AllMotorCurrentReadings::decode(device);
    case AllAnalogInputs::Id:
        return AllAnalogInputs::decode(device);
    case AllDigitalInputs::Id:
        return AllDigitalInputs::decode(device);
    case Bumper::Id:
        return Bumper::decode(device);
    case PowerButton::Id:
        return PowerButton::decode(device);
    case FpgaPower::Id:
        return FpgaPower::decode(device);
    case PwrOkState::Id:
        return PwrOkState::decode(device);
    case ComExpressStates::Id:
        return ComExpressStates::decode(device);
    case AllMotorReadings::Id:
        return AllMotorReadings::decode(device);
    case IpAddress::Id:
        return IpAddress::decode(device);
    case PowerSourceReadings::Id:
        return PowerSourceReadings::decode(device);
    case MotorAccelLimits::Id:
        return MotorAccelLimits::decode(device);
    case GyroZAngle::Id:
        return GyroZAngle::decode(device);
    case CanMsg::Id:
        return CanMsg::decode(device);
    case Nrst::Id:
        return Nrst::decode(device);
    case Boot::Id:
        return Boot::decode(device);
    case ConfigReset::Id:
        return ConfigReset::decode(device);
    case ChargerInfo::Id:
        return ChargerInfo::decode(device);
    case ChargerEvent::Id:
        return ChargerEvent::decode(device);
    case ChargerVersion::Id:
        return ChargerVersion::decode(device);
    case ChargerError::Id:
        return ChargerError::decode(device);
    case BatteryMin::Id:
        return BatteryMin::decode(device);
    case GyroData::Id:
        return GyroData::decode(device);
    case GPAIN::Id:
        return GPAIN::decode(device);
    case VersionBits::Id:
        return VersionBits::decode(device);
    case GyroParam::Id:
        return GyroParam::decode(device);
    case KalmenoChargerInfo::Id:
        return KalmenoChargerInfo::decode(device);
    case MotorDebug::Id:
        return MotorDebug::decode(device);
    case Info::Id:
        return Info::decode(device);
    case Warning::Id:
        return Warning::decode(device);
    case Error::Id:
        return Error::decode(device);
    default:
        throw TagException(QStringLiteral("Tag %1 not supported yet").arg(id));
    }
}

} // namespace zel::valdrimo3::mculink
