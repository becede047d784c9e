/*
 * One table links each reply id to its expected body shape and its decode function, and every
 * lookup scans it in order. decode(id, device) dispatches to a class, shape(id) serves as the
 * length lookup for serialio::checkBody, and readPayload lets each class read exactly the shape
 * its id is listed with. Because the table feeds both the length check and the reads, the two
 * cannot disagree. The byte-array decode checks the whole body first and builds tags only
 * afterwards, so a damaged body comes back as an error value rather than an exception.
 */
#include "zel/valdrimo3/mculink/Decoder.h"

#include "zel/valdrimo3/mculink/ChargerTags.h"
#include "zel/valdrimo3/mculink/ReplyReader.h"
#include "zel/valdrimo3/mculink/ReplyTags.h"
#include "zel/valdrimo3/mculink/RequestTags.h"
#include "zel/valdrimo3/mculink/TagException.h"

namespace zel::valdrimo3::mculink {

namespace {
using namespace tag;
using serialio::ReplyShape;

// Every reply id the board sends: how it sits in a body and the class that reads it. The checks
// of a body and the decoders' own reads both take the shape from here.
struct Reply {
    int id;
    ReplyShape shape;
    QSharedPointer<serialio::Tag> (*decode)(QIODevice*);
};

// Lengths count payload bytes: exactly(n) for fixed layouts, range(min, max) for replies that end
// in text, and the three-value form where the payload is a run of 8-byte records (GyroData,
// MotorDebug).
const Reply Replies[] = {
    {DistanceSensorReadings::Id,
     {"DistanceSensorReadings", LengthRule::exactly(36)},
     &DistanceSensorReadings::decode},
    {AllMotorSpeeds::Id, {"AllMotorSpeeds", LengthRule::exactly(8)}, &AllMotorSpeeds::decode},
    {AllMotorPositions::Id,
     {"AllMotorPositions", LengthRule::exactly(16)},
     &AllMotorPositions::decode},
    {AllMotorPidParameters::Id,
     {"AllMotorPidParameters", LengthRule::exactly(48)},
     &AllMotorPidParameters::decode},
    {Odometry::Id, {"Odometry", LengthRule::exactly(12)}, &Odometry::decode},
    {AllMotorCurrentReadings::Id,
     {"AllMotorCurrentReadings", LengthRule::exactly(16)},
     &AllMotorCurrentReadings::decode},
    {AllAnalogInputs::Id, {"AllAnalogInputs", LengthRule::exactly(32)}, &AllAnalogInputs::decode},
    {AllDigitalInputs::Id, {"AllDigitalInputs", LengthRule::exactly(1)}, &AllDigitalInputs::decode},
    {Bumper::Id, {"Bumper", LengthRule::exactly(1)}, &Bumper::decode},
    {PowerButton::Id, {"PowerButton", LengthRule::exactly(1)}, &PowerButton::decode},
    {FpgaPower::Id, {"FpgaPower", LengthRule::exactly(1)}, &FpgaPower::decode},
    {PwrOkState::Id, {"PwrOkState", LengthRule::exactly(1)}, &PwrOkState::decode},
    {ComExpressStates::Id, {"ComExpressStates", LengthRule::exactly(5)}, &ComExpressStates::decode},
    {AllMotorReadings::Id,
     {"AllMotorReadings", LengthRule::exactly(40)},
     &AllMotorReadings::decode},
    {IpAddress::Id, {"IpAddress", LengthRule::exactly(8)}, &IpAddress::decode},
    {PowerSourceReadings::Id,
     {"POWER_SOURCE_READINGS", LengthRule::exactly(16)},
     &PowerSourceReadings::decode},
    {MotorAccelLimits::Id, {"MotorAccelLimits", LengthRule::exactly(9)}, &MotorAccelLimits::decode},
    {GyroZAngle::Id, {"GyroZAngle", LengthRule::exactly(8)}, &GyroZAngle::decode},
    {CanMsg::Id, {"CanMsg", LengthRule::exactly(11)}, &CanMsg::decode},
    {Nrst::Id, {"Nrst", LengthRule::exactly(1)}, &Nrst::decode},
    {Boot::Id, {"Boot", LengthRule::exactly(1)}, &Boot::decode},
    {ConfigReset::Id, {"ConfigReset", LengthRule::exactly(1)}, &ConfigReset::decode},
    {ChargerInfo::Id, {"ChargerInfo", LengthRule::range(22, 255)}, &ChargerInfo::decode},
    {ChargerEvent::Id, {"ChargerEvent", LengthRule::exactly(0)}, &ChargerEvent::decode},
    {ChargerVersion::Id, {"ChargerVersion", LengthRule::exactly(4)}, &ChargerVersion::decode},
    {ChargerError::Id, {"ChargerError", LengthRule::range(5, 255)}, &ChargerError::decode},
    {BatteryMin::Id, {"BatteryMin", LengthRule::exactly(4)}, &BatteryMin::decode},
    {GyroData::Id,
     {"GYRODATA", LengthRule{0, 248, 8}, "Error getting length of GyroData tag"},
     &GyroData::decode},
    {GPAIN::Id, {"GPAIN", LengthRule::exactly(5)}, &GPAIN::decode},
    {VersionBits::Id,
     {"VERSIONBITS", LengthRule::exactly(2), "Error getting length of VersionBits tag"},
     &VersionBits::decode},
    {GyroParam::Id, {"GyroParam", LengthRule::exactly(8)}, &GyroParam::decode},
    {KalmenoChargerInfo::Id,
     {"TAG_KALMENO_CHARGER_INFO", LengthRule::range(41, 255)},
     &KalmenoChargerInfo::decode},
    {MotorDebug::Id, {"TAG_MOTOR_DEBUG", LengthRule{6, 254, 8}}, &MotorDebug::decode},
    {Info::Id,
     {"Info", LengthRule::range(1, 255), "Info getting length of Info tag"},
     &Info::decode},
    {Warning::Id,
     {"Warning", LengthRule::range(1, 255), "Warning getting length of Warning tag"},
     &Warning::decode},
    {Error::Id, {"Error", LengthRule::range(1, 255)}, &Error::decode},
};

// A linear scan of 36 entries; returns the first match, or null for an id that is not listed.
const Reply* findReply(int id) {
    for (const Reply& reply : Replies) {
        if (reply.id == id) {
            return &reply;
        }
    }
    return nullptr;
}
} // namespace

QSharedPointer<serialio::Tag> Decoder::decode(int id, QIODevice* device) {
    const Reply* reply = findReply(id);
    if (!reply) {
        // An unlisted id is an exception here, while shape() reports the same id as null.
        throw TagException(QStringLiteral("Tag %1 not supported yet").arg(id));
    }
    return reply->decode(device);
}

const ReplyShape* Decoder::shape(int id) {
    const Reply* reply = findReply(id);
    // The pointer leads into the static table, so it stays valid for the life of the program.
    return reply ? &reply->shape : nullptr;
}

serialio::LinkError Decoder::decode(const QByteArray& body,
                                    QList<QSharedPointer<serialio::Tag>>* tags) {
    // Clearing first means a failing body leaves *tags empty.
    tags->clear();
    // checkBody gets shape() as its lookup for each reply's expected length while it walks the
    // body.
    const serialio::LinkError error = serialio::checkBody(body, &Decoder::shape);
    if (!error) {
        *tags = decode(body); // a body that passed the check decodes without an error
    }
    return error;
}

QByteArray readPayload(QIODevice* device, int id) {
    // Precondition: id must be in the table; each class's decode passes its own Id, which is
    // listed.
    return serialio::readPayload(device, findReply(id)->shape);
}

} // namespace zel::valdrimo3::mculink
