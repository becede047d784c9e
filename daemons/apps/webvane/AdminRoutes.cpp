#include "AdminRoutes.h"

#include "AdminUtil.h"
#include "ConfigHandler.h"
#include "DataHandler.h"
#include "EthConfig.h"
#include "ScriptGate.h"
#include "ScriptRunner.h"
#include "ServiceHandler.h"
#include "UserPrograms.h"
#include "WlanConfig.h"
#include "configuration.h"

namespace {
QString setting(const char* key, const QString& defaultValue = QString()) {
    return configValue(QLatin1String(key), defaultValue);
}

QString programFolder() {
    return setting("Tavisto/programpath", QStringLiteral("/home/valdrimo/programs"));
}

ConfigTreeSettings configTree() {
    ConfigTreeSettings settings;
    settings.reloadCommand = setting("Scripts/reloadconfig");
    return settings;
}

ServiceScripts serviceScripts() {
    ServiceScripts scripts;
    scripts.state = setting("Scripts/servicestate");
    scripts.list = setting("Scripts/listservices");
    scripts.startStop = setting("Scripts/startstopservice");
    scripts.enable = setting("Scripts/enableservice");
    return scripts;
}

WlanFiles wlanFiles() {
    return WlanFiles{setting("NetworkManager/legacyiface"), setting("NetworkManager/hostapd"),
                     setting("NetworkManager/wlan0")};
}

using Reader = DataHandler::Reader;
using Writer = DataHandler::Writer;

// A reader that needs neither the path nor the variables.
template <typename F> Reader reader(F build) {
    return [build](const QString&, const HttpVariables&) { return build(); };
}

// A writer of the body alone, with or without a reply.
template <typename F> Writer writer(F apply) {
    return [apply](const QByteArray& body, const HttpVariables&, QByteArray& out) {
        return apply(body, out);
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

// A reader of a resource that runs site scripts: on the script gate, the requests for the same
// path sharing one run.
template <typename F> DataHandler::LaterReader scriptReader(F build) {
    return [build](const QString& path, const HttpVariables&, DataHandler::ReadReply reply) {
        onScriptGate(
            path,
            [build, path] {
                return ScriptResult{true, build(path)};
            },
            [reply](const ScriptResult& result) { reply(result.body); });
    };
}

// A writer that runs site scripts: on the script gate, every request a run of its own.
template <typename F> DataHandler::LaterWriter scriptWriter(F apply) {
    return [apply](const QByteArray& body, const HttpVariables&, DataHandler::WriteReply reply) {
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

const QString kServiceStatus = QStringLiteral("/data/servicestatus/");
} // namespace

void initAdministration() {
    ScriptRunnerSettings runner;
    runner.interpreter = setting("Tavisto/path", QStringLiteral("/usr/bin/tavisto_interpreter"));
    runner.outputMaxSize = setting("Tavisto/outputMaxSize", QStringLiteral("20")).toInt();
    runner.globalVariableInterval = setting("Tavisto/globalVariableOutputInterval").toInt();
    ScriptRunner::init(runner);
    // The network set-up scripts' own time limit, in seconds.
    bool number = false;
    const int seconds = setting("Scripts/configuretimeout").toInt(&number);
    const int limitMs = number && seconds > 0 ? seconds * 1000 : kConfigureTimeoutMs;
    EthConfigure::init(setting("Scripts/configureeth"), limitMs);
    WlanConfigure::init(setting("Scripts/configurewlan"), limitMs);
    ScriptGate::init();
}

void doneAdministration() {
    // The gate first: its running jobs end within their scripts' limits.
    ScriptGate::done();
    WlanConfigure::done();
    EthConfigure::done();
    ScriptRunner::done();
}

void wireAdministration(DataHandler& d) {
    // User programs and the interpreter.
    d.setReader(QStringLiteral("/data/program"), reader([] {
                    return createProgramData(programFolder(), ScriptRunner::singleton());
                }));
    d.setReader(QStringLiteral("/data/globalvars"),
                reader([] { return createGlobalVarsData(ScriptRunner::singleton()); }));
    d.setReader(QStringLiteral("/data/tavistoout"),
                reader([] { return createTavistoOutData(ScriptRunner::singleton()); }));
    d.setWriter(QStringLiteral("/data/renameprogram"),
                writer([](const QByteArray& body, QByteArray&) {
                    return renameProgram(programFolder(), body);
                }));
    d.setWriter(QStringLiteral("/data/startStopProgram"),
                writer([](const QByteArray& body, QByteArray&) {
                    return programClicked(programFolder(), ScriptRunner::singleton(), body);
                }));
    d.setWriter(QStringLiteral("/data/remove"), writer([](const QByteArray& body, QByteArray&) {
                    return removeClicked(programFolder(), body);
                }));
    d.setWriter(QStringLiteral("/data/uploadProgram"),
                writer([](const QByteArray& body, QByteArray& out) {
                    uploadProgram(programFolder(), body, out);
                    return true;
                }));

    // Network.
    d.setLaterReader(QStringLiteral("/data/ethinfo"),
                     scriptReader([](const QString&) { return createEthInfoData(); }));
    d.setLaterReader(QStringLiteral("/data/wlaninfo"),
                     scriptReader([](const QString&) { return createWlanInfoData(); }));
    d.setReader(QStringLiteral("/data/ethconfig"),
                reader([] { return createEthConfigData(setting("NetworkManager/eth0")); }));
    d.setReader(QStringLiteral("/data/ethconfigresult"),
                reader([] { return getEthConfigResult(); }));
    d.setReader(QStringLiteral("/data/wlanconfig"),
                reader([] { return createWlanConfigData(wlanFiles()); }));
    d.setReader(QStringLiteral("/data/wlanconfigresult"),
                reader([] { return getWlanConfigResult(); }));
    d.setWriter(QStringLiteral("/data/ethconfig"), writer([](const QByteArray& body, QByteArray&) {
                    return writeEthConfig(EthConfigure::singleton(), body);
                }));
    d.setWriter(QStringLiteral("/data/wlanconfig"), writer([](const QByteArray& body, QByteArray&) {
                    return writeWlanConfig(WlanConfigure::singleton(), body);
                }));

    // Configuration files.
    d.setReader(QStringLiteral("/data/config"),
                reader([] { return createConfigData(configTree()); }));
    d.setWriter(QStringLiteral("/data/config"), writer([](const QByteArray& body, QByteArray& out) {
                    return writeConfigData(configTree(), body, out);
                }));
    d.setLaterWriter(QStringLiteral("/data/restartdaemons"),
                     scriptWriter([](const QByteArray& body, QByteArray& out) {
                         return restartDaemons(configTree(), body, out);
                     }));

    // Services.
    d.setLaterReader(QStringLiteral("/data/services"), scriptReader([](const QString&) {
                         return createServiceData(serviceScripts());
                     }));
    const DataHandler::LaterReader status = scriptReader([](const QString& path) {
        return createServiceStatusData(serviceScripts(), QString(path).remove(kServiceStatus));
    });
    // A name that cannot be a service is refused before it takes a place at the gate.
    d.setLaterReader(kServiceStatus, [status](const QString& path, const HttpVariables& variables,
                                              DataHandler::ReadReply reply) {
        const QString name = QString(path).remove(kServiceStatus);
        if (!isUnitName(name)) {
            limitedLog("Error: not a service name:",
                       QStringLiteral("Error: not a service name: %1").arg(logField(name)), 0);
            reply(QByteArray());
            return;
        }
        status(path, variables, std::move(reply));
    });
    using Switch = bool (*)(const ServiceScripts&, const QByteArray&, QByteArray&);
    const QPair<const char*, Switch> switches[] = {{"/data/startService", startService},
                                                   {"/data/stopService", stopService},
                                                   {"/data/activateService", activateService},
                                                   {"/data/deactivateService", deactivateService}};
    for (const auto& row : switches) {
        const Switch apply = row.second;
        d.setLaterWriter(QLatin1String(row.first),
                         scriptWriter([apply](const QByteArray& body, QByteArray& out) {
                             return apply(serviceScripts(), body, out);
                         }));
    }
}
