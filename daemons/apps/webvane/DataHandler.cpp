#include "DataHandler.h"

#include "AdminRoutes.h"
#include "AdminUtil.h"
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

#include <future>
#include <memory>
#include <utility>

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

void DataHandler::dataLater(const QString& path, const HttpVariables& variables,
                            ReadReply reply) const {
    if (adminVerbosity() > 1)
        limitedLog("DataHandler::data with path",
                   QStringLiteral("DataHandler::data with path %1").arg(logField(path)), 2);
    for (const ReadRow& row : m_readRows) {
        const bool matches =
            row.match == Match::Equals ? path == row.path : path.startsWith(row.path);
        if (!matches || !(row.read || row.readLater) || !gateHolds(row.gate, variables))
            continue;
        if (row.readLater)
            row.readLater(path, variables, std::move(reply));
        else
            reply(row.read(path, variables));
        return;
    }
    limitedLog("invalid --", QStringLiteral("invalid -- %1").arg(logField(path)), 0);
    reply(QByteArray());
}

void DataHandler::setDataLater(const QString& path, const HttpVariables& variables,
                               const QByteArray& body, WriteReply reply) const {
    if (adminVerbosity() > 1) {
        // The login body holds a password.
        const QString shown = path == QLatin1String("/data/login")
                                  ? QStringLiteral("***")
                                  : logField(QString::fromStdString(bodyText(body)));
        limitedLog("DataHandler::setData with path",
                   QStringLiteral("DataHandler::setData with path %1 and data %2")
                       .arg(logField(path), shown),
                   2);
    }
    for (const WriteRow& row : m_writeRows) {
        if (path != row.path || !(row.write || row.writeLater) || !gateHolds(row.gate, variables))
            continue;
        if (row.writeLater) {
            row.writeLater(body, variables, std::move(reply));
        } else {
            QByteArray out;
            const bool ok = row.write(body, variables, out);
            reply(ok, out);
        }
        return;
    }
    limitedLog("Error: DataHandler::setData with path",
               QStringLiteral("Error: DataHandler::setData with path %1").arg(logField(path)), 0);
    reply(false, QByteArray());
}

QByteArray DataHandler::data(const QString& path, const HttpVariables& variables) const {
    auto answer = std::make_shared<std::promise<QByteArray>>();
    std::future<QByteArray> json = answer->get_future();
    dataLater(path, variables, [answer](const QByteArray& text) { answer->set_value(text); });
    return json.get();
}

bool DataHandler::setData(const QString& path, const HttpVariables& variables,
                          const QByteArray& body, QByteArray& out) const {
    auto answer = std::make_shared<std::promise<std::pair<bool, QByteArray>>>();
    std::future<std::pair<bool, QByteArray>> reply = answer->get_future();
    setDataLater(path, variables, body, [answer](bool ok, const QByteArray& text) {
        answer->set_value({ok, text});
    });
    const std::pair<bool, QByteArray> result = reply.get();
    out = result.second;
    return result.first;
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

// A row runs either its function or its deferred one: wiring one clears the other.
bool DataHandler::setReader(const QString& path, Reader read) {
    return wireRow(m_readRows, path, &ReadRow::readLater, LaterReader()) &&
           wireRow(m_readRows, path, &ReadRow::read, std::move(read));
}

bool DataHandler::setWriter(const QString& path, Writer write) {
    return wireRow(m_writeRows, path, &WriteRow::writeLater, LaterWriter()) &&
           wireRow(m_writeRows, path, &WriteRow::write, std::move(write));
}

bool DataHandler::setLaterReader(const QString& path, LaterReader read) {
    return wireRow(m_readRows, path, &ReadRow::read, Reader()) &&
           wireRow(m_readRows, path, &ReadRow::readLater, std::move(read));
}

bool DataHandler::setLaterWriter(const QString& path, LaterWriter write) {
    return wireRow(m_writeRows, path, &WriteRow::write, Writer()) &&
           wireRow(m_writeRows, path, &WriteRow::writeLater, std::move(write));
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
