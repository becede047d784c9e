/*
 * Holds the process's one configuration reader and parses the command line: configInit fills the
 * reader, configValue and configSetValue go straight to it, and what is printed goes through
 * printableSettings so that Login keys show as "***". The command-line side turns arguments into a
 * CommandLine, prints the usage text and picks the file to read.
 */
#include "configuration.h"

#include "zel/valdrimo/daemons/AppendWriter.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <unistd.h>

using zel::valdrimo::daemons::ConfigReader;

namespace {
// A file-scope object behind every lookup and write in this file.
ConfigReader _currentConfig;

// The settings map as Qt renders a QMap, secrets masked.
QMap<QString, QString> printableSettings() {
    // Masks a copy, so the reader's own values stay in clear for configValue.
    QMap<QString, QString> items = _currentConfig.items();
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (isSecretKey(it.key()))
            it.value() = QStringLiteral("***");
    }
    return items;
}
} // namespace

void configInit(const QString& path) {
    // The path and the masked settings go to the debug output once the file is read, so a secret
    // never appears there.
    _currentConfig.read(path);
    qDebug() << path;
    qDebug() << printableSettings();
}

QString configValue(const QString& key, const QString& defaultValue) {
    return _currentConfig.value(key, defaultValue);
}

void configSetValue(const QString& key, const QString& value) {
    _currentConfig.setValue(key, value);
}

ConfigReader* currentConfig() {
    return &_currentConfig;
}

bool isSecretKey(const QString& key) {
    // Example: any key of the Login section, such as "Login/x", is secret, while
    // "General/resourcepath" is printed.
    return key.startsWith(QLatin1String("Login/"));
}

QStringList settingsLines() {
    QStringList lines;
    const QMap<QString, QString> items = printableSettings();
    for (auto it = items.begin(); it != items.end(); ++it)
        lines << it.key() + QStringLiteral(" = ") + it.value();
    return lines;
}

CommandLine parseCommandLine(const QStringList& args) {
    CommandLine cl;
    // Every occurrence of the option text is taken out, not only the leading one.
    auto valueOf = [](QString arg, const QString& option) { return arg.remove(option); };
    for (const QString& arg : args) {
        // The order of the tests matters: "-valdrimo=" begins with "-v" and so is tested before
        // the verbosity flags, and "-vvv" before "-vv" before "-v"; any other text beginning with
        // "-v", such as "-verbose", counts as -v.
        if (arg.startsWith(QLatin1String("-valdrimo="))) {
            cl.valdrimo = valueOf(arg, QStringLiteral("-valdrimo="));
        } else if (arg.startsWith(QLatin1String("-vvv"))) {
            cl.verbosity = 3;
        } else if (arg.startsWith(QLatin1String("-vv"))) {
            cl.verbosity = 2;
        } else if (arg.startsWith(QLatin1String("-v"))) {
            cl.verbosity = 1;
        } else if (arg == QLatin1String("-daemon")) {
            cl.daemon = true;
        } else if (arg.startsWith(QLatin1String("-httpserver="))) {
            cl.httpServer = valueOf(arg, QStringLiteral("-httpserver="));
        } else if (arg.startsWith(QLatin1String("-resourcepath="))) {
            cl.resourcePath = valueOf(arg, QStringLiteral("-resourcepath="));
        } else if (arg.startsWith(QLatin1String("-conf="))) {
            cl.confFile = valueOf(arg, QStringLiteral("-conf="));
        } else {
            cl.usage = true;
            return cl;
        }
    }
    return cl;
}

QStringList usageLines() {
    return {
        QStringLiteral("webvane version 20190527"),
        QStringLiteral("webvane [OPTIONS]"),
        QStringLiteral("options:"),
        QStringLiteral("-v         : verbose"),
        QStringLiteral("-vv        : more verbose"),
        QStringLiteral("-vvv       : more and more verbose"),
        QStringLiteral("-valdrimo=address  : RPC server address (default 127.0.0.1:12080)"),
        QStringLiteral("-daemon    : run as daemon"),
        QStringLiteral("-httpserver=XXXX:YYYY : listen at address XXXX at port XXXX (default is "
                       "0.0.0.0:8080)"),
        QStringLiteral("-resourcepath=XXXX  : where to find the resources"),
        QStringLiteral("-conf=XXXX : where to find the configuration file (default "
                       "/etc/valdrimo/webvane.conf)"),
    };
}

void printHelp() {
    for (const QString& line : usageLines())
        zel::valdrimo::daemons::printAsked(STDOUT_FILENO, line.toUtf8() + '\n');
}

QString chooseConfigFile(const QString& confOption, const QString& workDir) {
    if (!confOption.isEmpty())
        return confOption;
    const QDir dir(workDir);
    if (QFileInfo::exists(dir.filePath(QStringLiteral("webvane.conf"))))
        return dir.absolutePath() + QStringLiteral("/webvane.conf");
    return QStringLiteral("/etc/valdrimo/webvane.conf");
}
