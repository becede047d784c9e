/*
 * Reads webvane's administration settings through configValue at each call and turns them into the
 * values and structures the handlers need. initAdministration builds the script runner, the wired
 * and WLAN configuration runners and the script gate from these settings. doneAdministration ends
 * them in exactly the reverse order.
 */
#include "AdminRoutes.h"

#include "EthConfig.h"
#include "ScriptGate.h"
#include "ScriptRunner.h"
#include "configuration.h"

namespace {
// The key is taken as Latin-1. The default is returned when the setting is absent; it is empty
// unless the caller gives one.
QString setting(const char* key, const QString& defaultValue = QString()) {
    return configValue(QLatin1String(key), defaultValue);
}
} // namespace

QString programFolder() {
    return setting("Tavisto/programpath", QStringLiteral("/home/valdrimo/programs"));
}

QString ethKeyfile() {
    return setting("NetworkManager/eth0");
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

void initAdministration() {
    ScriptRunnerSettings runner;
    runner.interpreter = setting("Tavisto/path", QStringLiteral("/usr/bin/tavisto_interpreter"));
    // A value that is not a number gives 0 here, as does an unset setting in the next line.
    runner.outputMaxSize = setting("Tavisto/outputMaxSize", QStringLiteral("20")).toInt();
    runner.globalVariableInterval = setting("Tavisto/globalVariableOutputInterval").toInt();
    ScriptRunner::init(runner);
    // The network set-up scripts' own time limit, in seconds.
    bool number = false;
    const int seconds = setting("Scripts/configuretimeout").toInt(&number);
    // Only a positive number counts. For example, "30" gives 30000 ms, while "0", "-5", "abc" or
    // an unset value fall back to kConfigureTimeoutMs.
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
    // The runner is created first in initAdministration, so it is deleted last.
    ScriptRunner::done();
}
