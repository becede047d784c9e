#include "DataHandler.h"

#include "AdminRoutes.h"
#include "MyAnalogInputArray.h"
#include "MyBumper.h"
#include "MyCharger.h"
#include "MyControllerInfo.h"
#include "MyDigitalInputArray.h"
#include "MyDigitalOutputArray.h"
#include "MyDistanceSensorArray.h"
#include "MyKalmenoCharger.h"
#include "MyLaserRangeFinder.h"
#include "MyOdometry.h"
#include "MyOmniDrive.h"
#include "MyPowerManagement.h"
#include "MyRelayArray.h"
#include "configuration.h"

#include <QFileInfo>
#include <QJsonObject>

namespace {
using Gate = DataHandler::Gate;
using Match = DataHandler::Match;

// A reader of a robot object's data(); nothing while the object does not exist.
template <typename T> DataHandler::Reader robotData(T* (*get)()) {
    return [get](const QString&, const HttpVariables&) {
        const T* object = get();
        return object ? object->data() : QByteArray();
    };
}

DataHandler::Reader chargerData(int index) {
    return [index](const QString&, const HttpVariables&) {
        const MyCharger* charger = MyCharger::singleton(index);
        return charger ? charger->data() : QByteArray();
    };
}

template <typename T> DataHandler::Writer robotCommand(T* (*get)()) {
    return [get](const QByteArray& body, const HttpVariables&, QByteArray&) {
        T* object = get();
        return object && object->setData(body);
    };
}

QByteArray wlanHardwareFound(const QString&, const HttpVariables&) {
    const QString name = configValue(QStringLiteral("Scripts/wlan0available"), QString());
    const bool found = !name.isEmpty() && QFileInfo::exists(name);
    return toJson(QJsonObject{{QStringLiteral("found"), found}});
}

AccessManager::Role_t roleOf(const HttpVariables& variables) {
    const AccessManager* access = AccessManager::singleton();
    return access ? access->role(variables.value(QStringLiteral("sid"))) : AccessManager::Guest;
}

QByteArray userRole(const QString&, const HttpVariables& variables) {
    return toJson(
        QJsonObject{{QStringLiteral("role"), AccessManager::roleName(roleOf(variables))}});
}

bool login(const QByteArray& body, const HttpVariables& variables, QByteArray& out) {
    AccessManager* access = AccessManager::singleton();
    return access && access->setData(body, variables, out);
}

bool gateHolds(Gate gate, const HttpVariables& variables) {
    switch (gate) {
    case Gate::None:
        return true;
    case Gate::Operator:
        return roleOf(variables) > AccessManager::Guest;
    case Gate::Admin:
        return roleOf(variables) == AccessManager::Admin;
    }
    return false;
}
} // namespace

DataHandler::DataHandler() {
    // Unwired rows (no function) belong to the administration side.
    m_readRows = {
        {Match::Equals, QStringLiteral("/data/config"), Gate::Admin, {}},
        {Match::Equals, QStringLiteral("/data/program"), Gate::None, {}},
        {Match::Equals, QStringLiteral("/data/globalvars"), Gate::None, {}},
        {Match::Equals, QStringLiteral("/data/tavistoout"), Gate::None, {}},
        {Match::Equals, QStringLiteral("/data/ethinfo"), Gate::None, {}},
        {Match::Equals, QStringLiteral("/data/wlaninfo"), Gate::None, {}},
        {Match::Equals, QStringLiteral("/data/ethconfig"), Gate::None, {}},
        {Match::Equals, QStringLiteral("/data/ethconfigresult"), Gate::None, {}},
        {Match::Equals, QStringLiteral("/data/wlanconfig"), Gate::Operator, {}},
        {Match::Equals, QStringLiteral("/data/wlanconfigresult"), Gate::None, {}},
        {Match::Equals, QStringLiteral("/data/wlanhwfound"), Gate::None, wlanHardwareFound},
        {Match::Equals, QStringLiteral("/data/kalmenocharger"), Gate::None,
         robotData(&MyKalmenoCharger::singleton)},
        {Match::Equals, QStringLiteral("/data/powermanagement"), Gate::None,
         robotData(&MyPowerManagement::singleton)},
        {Match::Equals, QStringLiteral("/data/charger0"), Gate::None, chargerData(0)},
        {Match::Equals, QStringLiteral("/data/charger1"), Gate::None, chargerData(1)},
        {Match::Equals, QStringLiteral("/data/controllerinfo"), Gate::None,
         robotData(&MyControllerInfo::singleton)},
        {Match::Equals, QStringLiteral("/data/services"), Gate::None, {}},
        // The reader takes the service name as the path without this prefix.
        {Match::Prefix, QStringLiteral("/data/servicestatus/"), Gate::None, {}},
        {Match::Equals, QStringLiteral("/data/analoginputarray"), Gate::None,
         robotData(&MyAnalogInputArray::singleton)},
        {Match::Equals, QStringLiteral("/data/digitalinputarray"), Gate::None,
         robotData(&MyDigitalInputArray::singleton)},
        {Match::Equals, QStringLiteral("/data/distancesensorarray"), Gate::None,
         robotData(&MyDistanceSensorArray::singleton)},
        {Match::Equals, QStringLiteral("/data/scan0"), Gate::None,
         robotData(&MyLaserRangeFinder::singleton)},
        {Match::Equals, QStringLiteral("/data/bumper"), Gate::None,
         robotData(&MyBumper::singleton)},
        {Match::Equals, QStringLiteral("/data/odometry"), Gate::None,
         robotData(&MyOdometry::singleton)},
        {Match::Equals, QStringLiteral("/data/userrole"), Gate::None, userRole},
    };
    m_writeRows = {
        {QStringLiteral("/data/login"), Gate::None, login},
        {QStringLiteral("/data/config"), Gate::Admin, {}},
        {QStringLiteral("/data/restartdaemons"), Gate::Admin, {}},
        {QStringLiteral("/data/renameprogram"), Gate::Operator, {}},
        {QStringLiteral("/data/startStopProgram"), Gate::Operator, {}},
        {QStringLiteral("/data/remove"), Gate::Operator, {}},
        {QStringLiteral("/data/ethconfig"), Gate::Admin, {}},
        {QStringLiteral("/data/wlanconfig"), Gate::Admin, {}},
        {QStringLiteral("/data/omnidrive"), Gate::Operator, robotCommand(&MyOmniDrive::singleton)},
        {QStringLiteral("/data/digitaloutputarray"), Gate::Operator,
         robotCommand(&MyDigitalOutputArray::singleton)},
        {QStringLiteral("/data/relayarray"), Gate::Operator,
         robotCommand(&MyRelayArray::singleton)},
        {QStringLiteral("/data/startService"), Gate::Operator, {}},
        {QStringLiteral("/data/stopService"), Gate::Operator, {}},
        {QStringLiteral("/data/activateService"), Gate::Admin, {}},
        {QStringLiteral("/data/deactivateService"), Gate::Admin, {}},
        {QStringLiteral("/data/uploadProgram"), Gate::Operator, {}},
    };
    wireAdministration(*this);
}

DataHandler::~DataHandler() = default;

QByteArray DataHandler::data(const QString& path, const HttpVariables& variables) const {
    logMessage(QStringLiteral("DataHandler::data with path %1").arg(path), 2);
    for (const ReadRow& row : m_readRows) {
        const bool matches =
            row.match == Match::Equals ? path == row.path : path.startsWith(row.path);
        if (matches && row.read && gateHolds(row.gate, variables))
            return row.read(path, variables);
    }
    logMessage(QStringLiteral("invalid -- %1").arg(path), 0);
    return QByteArray();
}

bool DataHandler::setData(const QString& path, const HttpVariables& variables,
                          const QByteArray& body, QByteArray& out) const {
    // The login body holds a password.
    const QString shown = path == QLatin1String("/data/login")
                              ? QStringLiteral("***")
                              : QString::fromStdString(bodyText(body));
    logMessage(QStringLiteral("DataHandler::setData with path %1 and data %2").arg(path, shown), 2);
    for (const WriteRow& row : m_writeRows) {
        if (path == row.path && row.write && gateHolds(row.gate, variables))
            return row.write(body, variables, out);
    }
    logMessage(QStringLiteral("Error: DataHandler::setData with path %1").arg(path), 0);
    return false;
}

namespace {
// Sets the function of the row with that path; false when there is none.
template <typename Row, typename Function>
bool wireRow(QVector<Row>& rows, const QString& path, Function Row::*member, Function function) {
    for (Row& row : rows) {
        if (row.path == path) {
            row.*member = std::move(function);
            return true;
        }
    }
    return false;
}
} // namespace

bool DataHandler::setReader(const QString& path, Reader read) {
    return wireRow(m_readRows, path, &ReadRow::read, std::move(read));
}

bool DataHandler::setWriter(const QString& path, Writer write) {
    return wireRow(m_writeRows, path, &WriteRow::write, std::move(write));
}

bool jsonValueToBool(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double:
        return value.toDouble() > 0;
    case QJsonValue::String: {
        const QString text = value.toString().toLower();
        return text == QLatin1String("true") || text == QLatin1String("yes");
    }
    default:
        return false;
    }
}
