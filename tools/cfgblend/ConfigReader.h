#pragma once

#include "ConfigItem.h"

#include <QList>
#include <QMap>
#include <QString>

// Reads a configuration file: "[section]" lines, settings made of a key, one blank or equals sign
// and the value, "#" and ";" comments, web annotations and the restart block. Settings are
// addressed as section, "/" and key; a setting before any section has an empty section.
class ConfigReader {
public:
    explicit ConfigReader(int verbosity = 0) : verbosity_(verbosity) {}

    // Forgets what an earlier call read; false when the file cannot be opened or is not a
    // regular file (RegularFile).
    bool read(const QString& fileName);
    // Forgets what an earlier call read, then reads contents as the file at absolutePath.
    void parse(const QByteArray& contents, const QString& absolutePath);

    const QMap<QString, QString>& items() const { return items_; }
    const QList<ConfigItem>& webItems() const { return webItems_; }
    const QString& restartCommand() const { return restartCommand_; }
    const QString& restartName() const { return restartName_; }

private:
    int verbosity_ = 0;
    QMap<QString, QString> items_;
    QList<ConfigItem> webItems_;
    QString restartCommand_;
    QString restartName_;
};

// Position of the character that separates key and value in a trimmed setting line, -1 if none.
int settingSeparator(const QString& trimmedLine);
