#include "AdminRoutes.h"

#include "ConfigHandler.h"
#include "DataHandler.h"
#include "EthConfig.h"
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
} // namespace

void initAdministration() {
    ScriptRunnerSettings runner;
    runner.interpreter = setting("Tavisto/path", QStringLiteral("/usr/bin/tavisto_interpreter"));
    runner.outputMaxSize = setting("Tavisto/outputMaxSize", QStringLiteral("20")).toInt();
    runner.globalVariableInterval = setting("Tavisto/globalVariableOutputInterval").toInt();
    ScriptRunner::init(runner);
    EthConfigure::init(setting("Scripts/configureeth"));
    WlanConfigure::init(setting("Scripts/configurewlan"));
}

void doneAdministration() {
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
    d.setReader(QStringLiteral("/data/ethinfo"), reader([] { return createEthInfoData(); }));
    d.setReader(QStringLiteral("/data/wlaninfo"), reader([] { return createWlanInfoData(); }));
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
    d.setWriter(QStringLiteral("/data/restartdaemons"),
                writer([](const QByteArray& body, QByteArray& out) {
                    return restartDaemons(configTree(), body, out);
                }));

    // Services.
    d.setReader(QStringLiteral("/data/services"),
                reader([] { return createServiceData(serviceScripts()); }));
    d.setReader(
        QStringLiteral("/data/servicestatus/"), [](const QString& path, const HttpVariables&) {
            return createServiceStatusData(
                serviceScripts(), QString(path).remove(QStringLiteral("/data/servicestatus/")));
        });
    d.setWriter(QStringLiteral("/data/startService"),
                writer([](const QByteArray& body, QByteArray& out) {
                    return startService(serviceScripts(), body, out);
                }));
    d.setWriter(QStringLiteral("/data/stopService"),
                writer([](const QByteArray& body, QByteArray& out) {
                    return stopService(serviceScripts(), body, out);
                }));
    d.setWriter(QStringLiteral("/data/activateService"),
                writer([](const QByteArray& body, QByteArray& out) {
                    return activateService(serviceScripts(), body, out);
                }));
    d.setWriter(QStringLiteral("/data/deactivateService"),
                writer([](const QByteArray& body, QByteArray& out) {
                    return deactivateService(serviceScripts(), body, out);
                }));
}
