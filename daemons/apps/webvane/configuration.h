#pragma once
// webvane's configuration and command line.
//
// The configuration is one reader for the whole process: start-up fills it (configInit, then the
// command-line overrides through configSetValue) before the HTTP listener opens; from then on it
// is only read, from any thread, without a lock.

#include "zel/valdrimo/daemons/ConfigReader.h"

#include <QString>
#include <QStringList>

// Reads the file into the process's configuration. A file that cannot be read leaves it empty, so
// every lookup yields its default.
void configInit(const QString& path);
// The value stored under "section/key" (also an empty one), or defaultValue when there is none.
QString configValue(const QString& key, const QString& defaultValue);
// Sets or adds a value in memory only; start-up alone calls it.
void configSetValue(const QString& key, const QString& value);
zel::valdrimo::daemons::ConfigReader* currentConfig();

// Whether a setting holds a secret (the passwords), which is never printed in clear.
bool isSecretKey(const QString& key);
// Every setting as "key = value" in key order, secrets written as "***".
QStringList settingsLines();

// What the command line asks for.
struct CommandLine {
    int verbosity = 0;
    bool daemon = false;
    QString confFile;     // -conf=
    QString valdrimo;     // -valdrimo=, the robot API server address
    QString httpServer;   // -httpserver=, shown only
    QString resourcePath; // -resourcepath=
    bool usage = false;   // an argument matched no option: print the usage text, exit 0
};

// Parses the arguments after the program name; a later option overrides an earlier one.
CommandLine parseCommandLine(const QStringList& args);
QStringList usageLines();
void printHelp();

// The configuration file to read: the -conf= text; else webvane.conf in workDir when it exists
// (by its absolute path); else /etc/valdrimo/webvane.conf.
QString chooseConfigFile(const QString& confOption, const QString& workDir);
