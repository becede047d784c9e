#include "DataRoutes.h"

#include "AdminRoutes.h"
#include "AdminUtil.h"
#include "ConfigHandler.h"
#include "EthConfig.h"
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
#include "ScriptGate.h"
#include "ScriptRunner.h"
#include "ServiceHandler.h"
#include "UserPrograms.h"
#include "WlanConfig.h"
#include "configuration.h"

#include <QFileInfo>
#include <QJsonObject>

namespace {
using Gate = RouteGate;
using Match = RouteMatch;

// How a row's function is made from what it calls.

// A reader that needs neither the path nor the variables.
RouteReader reader(std::function<QByteArray()> build) {
    return [build](const QString&, const HttpVariables&, RequestRole) { return build(); };
}

// A writer of the body alone, with or without a reply.
RouteWriter writer(std::function<bool(const QByteArray& body, QByteArray& out)> apply) {
    return [apply](const QByteArray& body, const HttpVariables&, QByteArray& out) {
        return apply(body, out);
    };
}

// A reader of a robot object's data() (its cache); nothing while the object does not exist.
template <typename T> QuickReader robotData(T* (*get)()) {
    return {[get](const QString&, const HttpVariables&, RequestRole) {
        const T* object = get();
        return object ? object->data() : QByteArray();
    }};
}

QuickReader chargerData(int index) {
    return {[index](const QString&, const HttpVariables&, RequestRole) {
        const MyCharger* charger = MyCharger::singleton(index);
        return charger ? charger->data() : QByteArray();
    }};
}

// A robot command; refused while the object does not exist.
template <typename T> RouteWriter robotCommand(T* (*get)()) {
    return [get](const QByteArray& body, const HttpVariables&, QByteArray&) {
        T* object = get();
        return object && object->setData(body);
    };
}

// Hands work to the script gate, shared with the requests of the same key (none: not shared);
// refused (ok false, empty body) while there is no gate.
void onScriptGate(const QString& key, ScriptGate::Work work, ScriptGate::Done done) {
    ScriptGate* gate = ScriptGate::singleton();
    if (!gate) {
        done(ScriptResult{});
        return;
    }
    gate->submit(key, std::move(work), std::move(done));
}

// A deferred reader of a resource that runs site scripts: on the script gate, the requests for
// the same path sharing one run.
LaterReader scriptReader(std::function<QByteArray(const QString& path)> build) {
    return [build](const QString& path, const HttpVariables&, RequestRole, ReadReply reply) {
        onScriptGate(
            path,
            [build, path] {
                return ScriptResult{true, build(path)};
            },
            [reply](const ScriptResult& result) { reply(result.body); });
    };
}

// A deferred writer that runs site scripts: on the script gate, every request a run of its own.
LaterWriter scriptWriter(std::function<bool(const QByteArray& body, QByteArray& out)> apply) {
    return [apply](const QByteArray& body, const HttpVariables&, WriteReply reply) {
        onScriptGate(
            QString(),
            [apply, body] {
                ScriptResult result;
                result.ok = apply(body, result.body);
                return result;
            },
            [reply](const ScriptResult& result) { reply(result.ok, result.body); });
    };
}

// The dispatcher's own resources.

QByteArray wlanHardwareFound() {
    const QString name = configValue(QStringLiteral("Scripts/wlan0available"), QString());
    const bool found = !name.isEmpty() && QFileInfo::exists(name);
    return toJson(QJsonObject{{QStringLiteral("found"), found}});
}

QByteArray userRole(const QString&, const HttpVariables&, RequestRole role) {
    return toJson(QJsonObject{{QStringLiteral("role"), AccessManager::roleName(role)}});
}

bool login(const QByteArray& body, const HttpVariables& variables, QByteArray& out) {
    AccessManager* access = AccessManager::singleton();
    return access && access->setData(body, variables, out);
}

// The outcome of an upload is in its reply object; the request itself always succeeds.
bool upload(const QByteArray& body, QByteArray& out) {
    uploadProgram(programFolder(), body, out);
    return true;
}

// User programs and the interpreter.

QByteArray programList() {
    return createProgramData(programFolder(), ScriptRunner::singleton());
}

QByteArray globalVars() {
    return createGlobalVarsData(ScriptRunner::singleton());
}

QByteArray interpreterOutput() {
    return createTavistoOutData(ScriptRunner::singleton());
}

bool renameUserProgram(const QByteArray& body, QByteArray&) {
    return renameProgram(programFolder(), body);
}

bool startStopProgram(const QByteArray& body, QByteArray&) {
    return programClicked(programFolder(), ScriptRunner::singleton(), body);
}

bool removeProgram(const QByteArray& body, QByteArray&) {
    return removeClicked(programFolder(), body);
}

// Network.

QByteArray ethInfo(const QString&) {
    return createEthInfoData();
}

QByteArray wlanInfo(const QString&) {
    return createWlanInfoData();
}

QByteArray ethConfig() {
    return createEthConfigData(ethKeyfile());
}

QByteArray wlanConfig() {
    return createWlanConfigData(wlanFiles());
}

bool applyEthConfig(const QByteArray& body, QByteArray&) {
    return writeEthConfig(EthConfigure::singleton(), body);
}

bool applyWlanConfig(const QByteArray& body, QByteArray&) {
    return writeWlanConfig(WlanConfigure::singleton(), body);
}

// Configuration files.

QByteArray configData() {
    return createConfigData(configTree());
}

bool applyConfig(const QByteArray& body, QByteArray& out) {
    return writeConfigData(configTree(), body, out);
}

bool restart(const QByteArray& body, QByteArray& out) {
    return restartDaemons(configTree(), body, out);
}

// Services.

const QString kServiceStatus = QStringLiteral("/data/servicestatus/");

QByteArray servicesData(const QString&) {
    return createServiceData(serviceScripts());
}

// The status of the service named by the rest of the path. A name that cannot be a service is
// refused before it takes a place at the script gate.
LaterReader serviceStatus() {
    const LaterReader status = scriptReader([](const QString& path) {
        return createServiceStatusData(serviceScripts(), QString(path).remove(kServiceStatus));
    });
    return [status](const QString& path, const HttpVariables& variables, RequestRole role,
                    ReadReply reply) {
        const QString name = QString(path).remove(kServiceStatus);
        if (!isUnitName(name)) {
            limitedLog("Error: not a service name:", 0, "Error: not a service name: %1", name);
            reply(QByteArray());
            return;
        }
        status(path, variables, role, std::move(reply));
    };
}

using ServiceSwitch = bool (*)(const ServiceScripts&, const QByteArray&, QByteArray&);
LaterWriter serviceSwitch(ServiceSwitch apply) {
    return scriptWriter([apply](const QByteArray& body, QByteArray& out) {
        return apply(serviceScripts(), body, out);
    });
}

// The first row of rows that cannot be served: not under "/data/", not one function, or shadowed
// by an earlier row.
template <typename Row, typename Shadows>
QString rowsProblem(const char* kind, const QVector<Row>& rows, Shadows shadows) {
    const QString root = QStringLiteral("/data/");
    for (int i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        if (!row.path.startsWith(root))
            return QStringLiteral("%1 route \"%2\" is not under %3").arg(kind, row.path, root);
        if (!row.hasOneFunction())
            return QStringLiteral("%1 route %2 needs one function").arg(kind, row.path);
        for (int j = 0; j < i; ++j) {
            if (shadows(rows[j], row))
                return QStringLiteral("%1 route %2 is never reached: %3 comes first")
                    .arg(kind, row.path, rows[j].path);
        }
    }
    return QString();
}

bool covers(const ReadRow& earlier, const ReadRow& row) {
    return earlier.match == Match::Equals ? earlier.path == row.path && row.match == Match::Equals
                                          : row.path.startsWith(earlier.path);
}
} // namespace

RouteTable dataRoutes() {
    RouteTable table;
    // clang-format off
    table.reads = {
        {Match::Equals, "/data/config",              Gate::Admin,    reader(configData)},
        {Match::Equals, "/data/program",             Gate::None,     reader(programList)},
        {Match::Equals, "/data/globalvars",          Gate::None,     reader(globalVars)},
        {Match::Equals, "/data/tavistoout",          Gate::None,     reader(interpreterOutput)},
        {Match::Equals, "/data/ethinfo",             Gate::None,     scriptReader(ethInfo)},
        {Match::Equals, "/data/wlaninfo",            Gate::None,     scriptReader(wlanInfo)},
        {Match::Equals, "/data/ethconfig",           Gate::None,     reader(ethConfig)},
        {Match::Equals, "/data/ethconfigresult",     Gate::None,     reader(getEthConfigResult)},
        {Match::Equals, "/data/wlanconfig",          Gate::Operator, reader(wlanConfig)},
        {Match::Equals, "/data/wlanconfigresult",    Gate::None,     reader(getWlanConfigResult)},
        {Match::Equals, "/data/wlanhwfound",         Gate::None,     QuickReader{reader(wlanHardwareFound)}},
        {Match::Equals, "/data/kalmenocharger",      Gate::None,     robotData(&MyKalmenoCharger::singleton)},
        {Match::Equals, "/data/powermanagement",     Gate::None,     robotData(&MyPowerManagement::singleton)},
        {Match::Equals, "/data/charger0",            Gate::None,     chargerData(0)},
        {Match::Equals, "/data/charger1",            Gate::None,     chargerData(1)},
        {Match::Equals, "/data/controllerinfo",      Gate::None,     robotData(&MyControllerInfo::singleton)},
        {Match::Equals, "/data/services",            Gate::None,     scriptReader(servicesData)},
        {Match::Prefix, kServiceStatus,              Gate::None,     serviceStatus()},
        {Match::Equals, "/data/analoginputarray",    Gate::None,     robotData(&MyAnalogInputArray::singleton)},
        {Match::Equals, "/data/digitalinputarray",   Gate::None,     robotData(&MyDigitalInputArray::singleton)},
        {Match::Equals, "/data/distancesensorarray", Gate::None,     robotData(&MyDistanceSensorArray::singleton)},
        {Match::Equals, "/data/scan0",               Gate::None,     robotData(&MyLaserRangeFinder::singleton)},
        {Match::Equals, "/data/bumper",              Gate::None,     robotData(&MyBumper::singleton)},
        {Match::Equals, "/data/odometry",            Gate::None,     robotData(&MyOdometry::singleton)},
        {Match::Equals, "/data/userrole",            Gate::None,     QuickReader{userRole}},
    };
    table.writes = {
        {"/data/login",               Gate::None,     RouteWriter(login)},
        {"/data/config",              Gate::Admin,    writer(applyConfig), kMaxBodyBytes},
        {"/data/restartdaemons",      Gate::Admin,    scriptWriter(restart)},
        {"/data/renameprogram",       Gate::Operator, writer(renameUserProgram)},
        {"/data/startStopProgram",    Gate::Operator, writer(startStopProgram)},
        {"/data/remove",              Gate::Operator, writer(removeProgram)},
        {"/data/ethconfig",           Gate::Admin,    writer(applyEthConfig)},
        {"/data/wlanconfig",          Gate::Admin,    writer(applyWlanConfig)},
        {"/data/omnidrive",           Gate::Operator, robotCommand(&MyOmniDrive::singleton)},
        {"/data/digitaloutputarray",  Gate::Operator, robotCommand(&MyDigitalOutputArray::singleton)},
        {"/data/relayarray",          Gate::Operator, robotCommand(&MyRelayArray::singleton)},
        {"/data/startService",        Gate::Operator, serviceSwitch(startService)},
        {"/data/stopService",         Gate::Operator, serviceSwitch(stopService)},
        {"/data/activateService",     Gate::Admin,    serviceSwitch(activateService)},
        {"/data/deactivateService",   Gate::Admin,    serviceSwitch(deactivateService)},
        {"/data/uploadProgram",       Gate::Operator, writer(upload), kMaxBodyBytes},
    };
    // clang-format on
    return table;
}

QString routeTableProblem(const RouteTable& table) {
    QString problem =
        rowsProblem("read", table.reads, [](const ReadRow& earlier, const ReadRow& row) {
            // A gated row leaves the requests it refuses to the rows below it, so only an ungated
            // row before takes all of a row's requests; a path listed twice is a mistake all the
            // same.
            return (earlier.path == row.path && earlier.match == row.match) ||
                   (earlier.gate == Gate::None && covers(earlier, row));
        });
    if (problem.isEmpty())
        problem =
            rowsProblem("write", table.writes, [](const WriteRow& earlier, const WriteRow& row) {
                return earlier.path == row.path;
            });
    return problem;
}

RequestRole sessionRole(const HttpVariables& variables) {
    const AccessManager* access = AccessManager::singleton();
    return access ? access->role(variables.value(QStringLiteral("sid"))) : AccessManager::Guest;
}
