/*
 * Serves the configuration folder as a JSON tree and takes it back. createConfigData reads every
 * "*.conf" file in name order and nests each file's web items under the file and then under their
 * section. writeConfigData walks a returned tree with iterateConfig into file → address → value,
 * checks every value against a fresh read of the folder, and only then rewrites each file through
 * ConfigEditor, collecting restart names. restartDaemons accepts only restart names the folder
 * declares and hands a generated script to "at". Every call rereads the folder; nothing is kept
 * between calls.
 */
#include "ConfigHandler.h"

#include "AdminUtil.h"
#include "ConfigEditor.h"

#include "zel/valdrimo/daemons/ConfigReader.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

using zel::valdrimo::daemons::ConfigItem;
using zel::valdrimo::daemons::ConfigReader;
using zel::valdrimo::daemons::ConfigRestartItem;

namespace {
struct ConfigFile {
    QString path;
    ConfigReader reader;
};

QList<ConfigFile> readConfigFiles(const QString& folder, bool logEach) {
    QList<ConfigFile> files;
    const QFileInfoList infos = QDir(folder).entryInfoList({QStringLiteral("*.conf")}, QDir::Files,
                                                           QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& info : infos) {
        ConfigFile file;
        file.path = info.absoluteFilePath();
        if (logEach)
            adminLog(QStringLiteral("createConfigData for %1").arg(file.path), 1);
        // A file whose reader fails is left out. It is missing from the tree and from the allowed
        // set, so any write to it is refused.
        if (file.reader.read(file.path))
            files.append(file);
    }
    return files;
}

// The file names a fileselection offers: regular files in the folder of the first choice,
// filtered by the other choices as name patterns.
QStringList fileChoices(const ConfigItem& item) {
    // The first choice is the folder and the rest are name patterns. For example, ["/d", "*.wav"]
    // lists the .wav files in /d. With no choices there is nothing to offer.
    if (item.choices.isEmpty())
        return {};
    return QDir(item.choices.first())
        .entryList(item.choices.mid(1), QDir::Files, QDir::Name | QDir::IgnoreCase);
}

QStringList choicesOf(const ConfigItem& item) {
    // Type 2 lists the folder's files at call time; any other type uses its fixed choices.
    return item.type == 2 ? fileChoices(item) : item.choices;
}

QString addressOf(const QString& section, const QString& key) {
    return section + QLatin1Char('/') + key;
}

QJsonObject itemObject(const ConfigItem& item, int id) {
    QJsonObject object{{QStringLiteral("id"), id},
                       {QStringLiteral("file"), item.file},
                       {QStringLiteral("group"), item.section},
                       {QStringLiteral("name"), item.key},
                       {QStringLiteral("value"), item.value},
                       {QStringLiteral("type"),
                        item.type == 0 ? QStringLiteral("input") : QStringLiteral("select")}};
    // Type 0 becomes "input" with no params; every other type becomes "select" with its choices as
    // params.
    if (item.type != 0)
        object.insert(QStringLiteral("params"), QJsonArray::fromStringList(choicesOf(item)));
    return object;
}
} // namespace

QByteArray createConfigData(const ConfigTreeSettings& settings) {
    QJsonArray tree;
    // Ids run across all files from 1, so they are unique within one response but shift whenever
    // the folder's contents change.
    int id = 1;
    for (const ConfigFile& file : readConfigFiles(settings.folder, true)) {
        if (file.reader.webItems().isEmpty())
            continue;
        QJsonArray children;
        QMap<QString, QJsonArray> groups;
        for (const ConfigItem& item : file.reader.webItems()) {
            const QJsonObject object = itemObject(item, id++);
            // Items without a section sit directly under the file. Sectioned items follow as
            // groups in QMap key order, so "b" and "a" come out as "a" then "b".
            if (item.section.isEmpty())
                children.append(object);
            else
                groups[item.section].append(object);
        }
        for (auto it = groups.constBegin(); it != groups.constEnd(); ++it) {
            children.append(QJsonObject{{QStringLiteral("name"), it.key()},
                                        {QStringLiteral("_children"), it.value()}});
        }
        tree.append(QJsonObject{{QStringLiteral("name"), file.path},
                                {QStringLiteral("_children"), children}});
    }
    return QJsonDocument(tree).toJson();
}

bool iterateConfig(const QJsonObject& object, QMap<QString, QMap<QString, QString>>& map) {
    // An object without "value" is a branch. A branch with no "_children" adds nothing and is
    // accepted, while a non-array "_children" or any non-object child fails the whole walk.
    if (!object.contains(QStringLiteral("value"))) {
        const QJsonValue children = object.value(QStringLiteral("_children"));
        if (children.isUndefined())
            return true;
        if (!children.isArray())
            return false;
        for (const QJsonValue& child : children.toArray()) {
            if (!child.isObject() || !iterateConfig(child.toObject(), map))
                return false;
        }
        return true;
    }
    const QJsonValue file = object.value(QStringLiteral("file"));
    const QJsonValue group = object.value(QStringLiteral("group"));
    const QJsonValue name = object.value(QStringLiteral("name"));
    const QJsonValue value = object.value(QStringLiteral("value"));
    if (!file.isString() || !name.isString() || !value.isString() ||
        !(group.isString() || group.isUndefined()))
        return false;
    // A missing group gives an empty string, so the address is "/name", matching items before any
    // section. A later item with the same file and address overwrites an earlier one.
    map[file.toString()][addressOf(group.toString(), name.toString())] = value.toString();
    return true;
}

bool writeConfigData(const ConfigTreeSettings& settings, const QByteArray& body,
                     QByteArray& reply) {
    limitedLog("writeConfigData:", 3, "writeConfigData: %1", body);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        limitedLog("Error writeConfigData:", 0, "Error writeConfigData: %1", body);
        return false;
    }
    if (adminVerbosity() > 1)
        limitedLog("writeConfigData:", 2, "writeConfigData: %1", document.toJson());

    QMap<QString, QMap<QString, QString>> map;
    for (const QJsonValue& element : document.array()) {
        if (!element.isObject() || !iterateConfig(element.toObject(), map)) {
            adminLog(QStringLiteral("Error writeConfigData: not a configuration tree"), 0);
            return false;
        }
    }

    // Every value that differs from its file is checked against the tree before any file is
    // written; a value sent back unchanged is left as it stands, even where it is no longer one
    // of the choices (a file selection whose file has gone), so that one stale setting does not
    // keep every other one from being edited.
    QMap<QString, QMap<QString, ConfigItem>> allowed;
    // The folder is read again so the check follows the files as they are now. A file key must
    // match the absolute path exactly as the tree sent it.
    for (const ConfigFile& file : readConfigFiles(settings.folder, false)) {
        for (const ConfigItem& item : file.reader.webItems())
            allowed[file.path].insert(addressOf(item.section, item.key), item);
    }
    for (auto file = map.constBegin(); file != map.constEnd(); ++file) {
        const auto items = allowed.constFind(file.key());
        for (auto value = file.value().constBegin(); value != file.value().constEnd(); ++value) {
            const bool listed = items != allowed.constEnd() && items.value().contains(value.key());
            bool ok = listed;
            if (ok) {
                const ConfigItem& item = items.value()[value.key()];
                // A value equal to the file's passes as it stands. A changed value must have no
                // control characters and, unless its type is 0, must be one of the choices at this
                // moment.
                ok = item.value == value.value() ||
                     (!hasControlChars(value.value()) &&
                      (item.type == 0 || choicesOf(item).contains(value.value())));
            }
            if (!ok) {
                limitedLog("Error writeConfigData: may not be set", 0,
                           "Error writeConfigData: %1 %2 may not be set to %3", file.key(),
                           value.key(), value.value());
                // One bad value refuses the whole body before any file is written.
                return false;
            }
        }
    }

    QStringList daemons;
    for (auto file = map.constBegin(); file != map.constEnd(); ++file) {
        ConfigEditor editor;
        editor.setValues(file.value());
        ConfigRestartItem restart;
        // A name is collected only when write() succeeded and the new file declares a restart
        // name. A file needing no change keeps an empty name, and a failed write is not reported
        // in the reply.
        if (editor.write(file.key(), restart) && !restart.name.isEmpty())
            daemons.append(restart.name);
    }
    // With no names collected, reply is left as the caller passed it.
    if (!daemons.isEmpty()) {
        reply = QJsonDocument(
                    QJsonObject{{QStringLiteral("daemons"), QJsonArray::fromStringList(daemons)}})
                    .toJson();
    }
    return true;
}

bool restartDaemons(const ConfigTreeSettings& settings, const QByteArray& body, QByteArray&) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        limitedLog("Error restartDaemons:", 0, "Error restartDaemons: %1", body);
        return false;
    }
    const QJsonValue names = document.object().value(QStringLiteral("daemons"));
    // A missing "daemons" gives an empty array, so the script is still made with an empty list.
    if (!names.isUndefined() && !names.isArray())
        return false;

    QSet<QString> declared;
    for (const ConfigFile& file : readConfigFiles(settings.folder, false)) {
        if (!file.reader.restartName().isEmpty())
            declared.insert(file.reader.restartName());
    }
    QString list;
    for (const QJsonValue& name : names.toArray()) {
        const QString text = name.toString();
        // The first undeclared or ill-formed name refuses the whole request before any script
        // exists.
        if (!name.isString() || !isUnitName(text) || !declared.contains(text)) {
            limitedLog("Error restartDaemons: no daemon declares the name", 0,
                       "Error restartDaemons: no daemon declares the name %1", text);
            return false;
        }
        limitedLog("Restart", 2, "Restart %1", text);
        list += text + QLatin1Char(' ');
    }

    // The names become one double-quoted argument with a trailing space. For example, a and b
    // give: reloadCommand "a b ".
    const QByteArray script =
        "#!/bin/sh\n" + settings.reloadCommand.toUtf8() + " \"" + list.toUtf8() + '"';
    if (!createFreshFile(settings.reloadScript, script, 0005)) {
        adminLog(
            QStringLiteral("Error restartDaemons: cannot create %1").arg(settings.reloadScript), 0);
        return false;
    }
    const QStringList args{QStringLiteral("-f"), settings.reloadScript, QStringLiteral("now")};
    adminLog(QStringLiteral("%1 %2").arg(settings.at, args.join(QLatin1Char(' '))), 2);
    // The program's outcome is not checked; true means only that the script was made and the
    // program was started.
    runProgram(settings.at, args, 5000);
    return true;
}
