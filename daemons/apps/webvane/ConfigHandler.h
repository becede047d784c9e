#pragma once
// The daemons' configuration files as an editable tree over HTTP, and the reload of the daemons
// whose files changed.
//
// The tree lists the web-annotated settings of the "*.conf" files in one folder
// (/etc/valdrimo in webvane). A write may change only those settings: a file the tree lists, an
// address of one of its web items, and, for a value that differs from the file's, a string
// without control characters and, for a selection or fileselection, one of the choices the
// tree offers (a value sent back unchanged is not checked against them). A body that asks for
// anything else is refused whole, with nothing written. A restart request may name only restart
// names that the folder's files declare, in unit-name characters; the reload script is created anew
// and handed to the "at" scheduler as an argument vector.
//
// The functions keep no state and may run on any HTTP worker thread.

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

struct ConfigTreeSettings {
    QString folder = QStringLiteral("/etc/valdrimo");
    QString reloadCommand; // Scripts/reloadconfig
    QString reloadScript = QStringLiteral("/tmp/__reload_config");
    QString at = QStringLiteral("at"); // the scheduler's program
};

// GET /data/config: the tree as indented JSON (an array of file objects).
QByteArray createConfigData(const ConfigTreeSettings& settings);

// Walks one object of a tree into map (file path to address to value). False when an item is
// not of the tree's shape ("file", "name" and "value" strings; "group" a string when present).
bool iterateConfig(const QJsonObject& object, QMap<QString, QMap<QString, QString>>& map);

// PUT /data/config: writes the changed values; reply {"daemons": [...]} with the restart names
// of the files rewritten, no body when none was. False (nothing written) for a body that is not
// a tree of allowed values.
bool writeConfigData(const ConfigTreeSettings& settings, const QByteArray& body, QByteArray& reply);

// PUT /data/restartdaemons: {"daemons": [names]} to the reload script through "at". False for
// a body that is not that shape, a name that no file declares, or a script that cannot be made.
bool restartDaemons(const ConfigTreeSettings& settings, const QByteArray& body, QByteArray& reply);
