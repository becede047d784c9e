#pragma once
// The wireless network's settings over HTTP: the form read from the legacy interfaces file and
// hostapd's file (access point) or NetworkManager's keyfile (client), the form sent back turned
// into one of the WLAN script's three argument shapes, and nmcli's view of the connection. The
// script runs through a ConfigureRunner of its own (EthConfig.h).
//
// A form is checked before anything runs: method "auto" or "manual", cipher "CCMP" or "TKIP"
// (access point), an SSID of 1 to 32 bytes, a passphrase empty (an open network) or of 8 to 63
// printable characters or 64 hex digits, IPv4 addresses, prefix 0 to 32, a DNS list, and no
// control characters; anything else is refused and starts nothing. An SSID or a passphrase may
// begin with "-": each value is one argument of the script, started without a shell.
// The type "master" asks for the access point, any other (also an empty one) for a client.

#include "EthConfig.h"

struct WlanConfig {
    QString type; // "master", "client", or empty when nothing applies
    QString method = QStringLiteral("manual");
    QString address;
    QString netmask;
    QString gateway = QStringLiteral("0.0.0.0");
    QString dns;
    QString ssid;
    QString cipher;
    QString psk;
};

struct WlanFiles {
    QString legacyInterfaces; // NetworkManager/legacyiface
    QString hostapd;          // NetworkManager/hostapd
    QString keyfile;          // NetworkManager/wlan0
};

WlanConfig readWlanConfig(const WlanFiles& files);
// GET /data/wlanconfig (the passphrase included, as the operator's form shows it).
QByteArray createWlanConfigData(const WlanFiles& files);
// GET /data/wlaninfo.
QByteArray createWlanInfoData(const QString& nmcli = QStringLiteral("nmcli"));
QByteArray getWlanConfigResult();
// The script's arguments for a PUT body; false when the body is not an allowed form.
bool wlanArguments(const QByteArray& body, QStringList* arguments);
// PUT /data/wlanconfig: true when a run was requested.
bool writeWlanConfig(ConfigureRunner* runner, const QByteArray& body);
