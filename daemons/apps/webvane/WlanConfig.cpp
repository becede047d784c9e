/*
 * Turns the wireless settings into the web form and back. readWlanConfig gathers them from the
 * legacy interfaces file, and from hostapd's file when a wlan0 block is there, else from
 * NetworkManager's keyfile; createWlanConfigData lays them out as nine JSON form items. On the way
 * back, wlanArguments parses the sent items, checks every value and builds the script's argument
 * list, which writeWlanConfig hands to the ConfigureRunner only when every check passes. Nothing
 * is kept between calls, and each call reads the files anew.
 */
#include "WlanConfig.h"

#include "AdminUtil.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTextStream>

namespace {
QString netmaskToPrefix(const QString& mask) {
    if (mask == QLatin1String("255.255.0.0"))
        return QStringLiteral("16");
    if (mask == QLatin1String("255.0.0.0"))
        return QStringLiteral("8");
    return QStringLiteral("24");
}

// Giving params makes the field a "select" with those choices, else an "input"; for an input the
// params key is left out altogether.
QJsonObject formItem(int id, const char* name, const QString& value, const char* tag,
                     const QStringList& params = {}) {
    QJsonObject object{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), QLatin1String(name)},
                       {QStringLiteral("value"), value},
                       {QStringLiteral("tag"), QLatin1String(tag)},
                       {QStringLiteral("type"),
                        params.isEmpty() ? QStringLiteral("input") : QStringLiteral("select")}};
    if (!params.isEmpty())
        object.insert(QStringLiteral("params"), QJsonArray::fromStringList(params));
    return object;
}

bool isSsid(const QString& text) {
    // Counted in UTF-8 bytes, not characters: 11 two-byte characters (22 bytes) pass, 17 of them
    // (34 bytes) fail.
    const int bytes = text.toUtf8().size();
    return bytes >= 1 && bytes <= 32;
}

bool isPassphrase(const QString& text) {
    // Compiled once and shared by every call; the two forms are alternatives, so a 64-character
    // text passes only as hex digits and a 63-character one only as printable ASCII.
    static const QRegularExpression printable(QStringLiteral("^[\\x20-\\x7e]{8,63}$"));
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    return printable.match(text).hasMatch() || hex.match(text).hasMatch();
}
} // namespace

WlanConfig readWlanConfig(const WlanFiles& files) {
    WlanConfig config;
    QFile legacy(files.legacyInterfaces);
    if (!files.legacyInterfaces.isEmpty() && legacy.open(QIODevice::ReadOnly)) {
        QTextStream stream(&legacy);
        QString line;
        bool inside = false;
        while (stream.readLineInto(&line)) {
            if (line.contains(QLatin1String("iface")) &&
                !line.contains(QLatin1String("iface wlan0"))) {
                inside = false;
                continue;
            }
            if (line.contains(QLatin1String("iface wlan0")))
                config.type = QStringLiteral("master");
            else if (!inside)
                continue;
            if (line.contains(QLatin1String("address")))
                config.address = QString(line).remove(QStringLiteral("address")).trimmed();
            else if (line.contains(QLatin1String("netmask")))
                config.netmask =
                    netmaskToPrefix(QString(line).remove(QStringLiteral("netmask")).trimmed());
            inside = true;
        }
    }
    // A wlan0 block means access point: hostapd's file supplies the SSID, passphrase and cipher,
    // and the function returns here even when that file cannot be opened, so the keyfile is then
    // never read.
    if (!config.type.isEmpty()) {
        QFile hostapd(files.hostapd);
        if (!files.hostapd.isEmpty() && hostapd.open(QIODevice::ReadOnly)) {
            QTextStream stream(&hostapd);
            QString line;
            while (stream.readLineInto(&line)) {
                if (line.startsWith(QLatin1String("wpa_passphrase=")))
                    config.psk = QString(line).remove(QStringLiteral("wpa_passphrase="));
                else if (line.startsWith(QLatin1String("rsn_pairwise=")))
                    config.cipher = QString(line).remove(QStringLiteral("rsn_pairwise="));
                else if (line.startsWith(QLatin1String("ssid=")))
                    config.ssid = QString(line).remove(QStringLiteral("ssid="));
            }
        }
        return config;
    }
    QFile keyfile(files.keyfile);
    // Without a wlan0 block or a readable keyfile the type stays empty.
    if (files.keyfile.isEmpty() || !keyfile.open(QIODevice::ReadOnly))
        return config;
    config.type = QStringLiteral("client");
    QTextStream stream(&keyfile);
    QString line;
    bool inside = false;
    // ssid= and psk= are taken from any section, method= and address1= only inside [ipv4]; a key
    // seen twice keeps its last value.
    while (stream.readLineInto(&line)) {
        if (line == QLatin1String("[ipv4]"))
            inside = true;
        else if (line.startsWith(QLatin1Char('[')))
            inside = false;
        if (line.startsWith(QLatin1String("ssid="))) {
            config.ssid = line.mid(5);
        } else if (line.startsWith(QLatin1String("psk="))) {
            config.psk = line.mid(4);
        } else if (inside && line.startsWith(QLatin1String("method="))) {
            config.method = line.mid(7);
        } else if (inside && line.startsWith(QLatin1String("address1="))) {
            splitAddressLine(line.mid(9), &config.address, &config.netmask, &config.gateway);
        }
    }
    return config;
}

QByteArray createWlanConfigData(const WlanFiles& files) {
    const WlanConfig config = readWlanConfig(files);
    const char* all = "master,client,auto,manual";
    const char* manual = "client,manual";
    // The method shows "auto" only when read as exactly that, anything else as "manual"; the
    // cipher likewise shows "TKIP" for anything but "CCMP", also for the empty cipher of a client
    // keyfile.
    QJsonArray form{
        formItem(1, "type", config.type, all, {QStringLiteral("master"), QStringLiteral("client")}),
        formItem(2, "method",
                 config.method == QLatin1String("auto") ? QStringLiteral("auto")
                                                        : QStringLiteral("manual"),
                 "client,auto,manual", {QStringLiteral("auto"), QStringLiteral("manual")}),
        formItem(3, "address", config.address, manual),
        formItem(4, "netmask", config.netmask, manual,
                 {QStringLiteral("8"), QStringLiteral("16"), QStringLiteral("24")}),
        formItem(5, "gateway", config.gateway, manual),
        formItem(6, "dns", config.dns, manual),
        formItem(7, "ssid", config.ssid, all),
        formItem(8, "psk", config.psk, all),
        formItem(9, "cipher",
                 config.cipher == QLatin1String("CCMP") ? QStringLiteral("CCMP")
                                                        : QStringLiteral("TKIP"),
                 "master", {QStringLiteral("CCMP"), QStringLiteral("TKIP")}),
    };
    return QJsonDocument(form).toJson();
}

QByteArray createWlanInfoData(const QString& nmcli) {
    return networkInfo(
        nmcli, {QStringLiteral("connection"), QStringLiteral("show"), QStringLiteral("wlan")},
        QStringLiteral("wlan"));
}

QByteArray getWlanConfigResult() {
    return configResult(WlanConfigure::singleton());
}

bool wlanArguments(const QByteArray& body, QStringList* arguments) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return false;
    WlanConfig config;
    config.gateway.clear();
    QMap<QString, QString*> fields{
        {QStringLiteral("type"), &config.type},       {QStringLiteral("method"), &config.method},
        {QStringLiteral("address"), &config.address}, {QStringLiteral("netmask"), &config.netmask},
        {QStringLiteral("gateway"), &config.gateway}, {QStringLiteral("dns"), &config.dns},
        {QStringLiteral("ssid"), &config.ssid},       {QStringLiteral("psk"), &config.psk},
        {QStringLiteral("cipher"), &config.cipher}};
    // Each item must be an object with a string name and value and no control characters, or the
    // whole body is refused; unknown names are ignored and a repeated name keeps its last value.
    for (const QJsonValue& element : document.array()) {
        const QJsonValue name = element.toObject().value(QStringLiteral("name"));
        const QJsonValue value = element.toObject().value(QStringLiteral("value"));
        if (!element.isObject() || !name.isString() || !value.isString() ||
            hasControlChars(value.toString()))
            return false;
        if (QString* field = fields.value(name.toString()))
            *field = value.toString();
    }
    if (config.gateway.isEmpty())
        config.gateway = QStringLiteral("0.0.0.0");
    if (!config.dns.isEmpty() && !config.dns.endsWith(QLatin1Char(';')))
        config.dns += QLatin1Char(';');

    // Any type but "master" (also an empty one) asks for a client; an empty passphrase is an
    // open network.
    const bool master = config.type == QLatin1String("master");
    const bool dhcp = config.method == QLatin1String("auto");
    // An absent method stays at the default "manual"; address and netmask are checked whenever
    // given, also for the access point, but required only for a static client.
    if ((!dhcp && config.method != QLatin1String("manual")) || !isSsid(config.ssid) ||
        (!config.psk.isEmpty() && !isPassphrase(config.psk)))
        return false;
    if (!config.address.isEmpty() && !isIPv4Address(config.address))
        return false;
    if ((!config.netmask.isEmpty() && !isPrefixLength(config.netmask)) ||
        !isIPv4Address(config.gateway) || !isDnsList(config.dns))
        return false;
    // An open network passes the empty passphrase as the last argument; on any refusal the
    // caller's arguments are left untouched.
    if (master) {
        if (config.cipher != QLatin1String("CCMP") && config.cipher != QLatin1String("TKIP"))
            return false;
        *arguments = QStringList{QStringLiteral("master"), config.ssid, config.cipher, config.psk};
    } else if (dhcp) {
        *arguments =
            QStringList{QStringLiteral("client"), QStringLiteral("dhcp"), config.ssid, config.psk};
    } else {
        if (config.address.isEmpty() || config.netmask.isEmpty())
            return false;
        *arguments = QStringList{QStringLiteral("client"),
                                 QStringLiteral("static"),
                                 config.address,
                                 config.netmask,
                                 config.gateway,
                                 config.dns,
                                 config.ssid,
                                 config.psk};
    }
    return true;
}

bool writeWlanConfig(ConfigureRunner* runner, const QByteArray& body) {
    // The body holds the passphrase: it is not logged.
    QStringList args;
    // A null runner and a refused form give the same log line and false; true only says the run
    // was handed to the runner.
    if (!runner || !wlanArguments(body, &args)) {
        adminLog(QStringLiteral("Error writeWlanConfig: not a WLAN form"), 0);
        return false;
    }
    runner->start(args);
    return true;
}
