#pragma once

#include <QMap>
#include <QString>

// Rewrites a configuration file so that every setting that has a value in values() carries that
// value, leaving every other line as it stands.
class ConfigEditor {
public:
    explicit ConfigEditor(int verbosity = 0) : verbosity_(verbosity) {}

    // Values by address (section, "/" and key), as ConfigReader::items() gives them.
    void setValues(const QMap<QString, QString>& values) { values_ = values; }

    // Merges the values into fileName, which has to be a regular file: a symbolic link or any
    // other kind of file there is refused (RegularFile). The result goes to a temporary file next
    // to it, is synced to disk, read back and checked, and only then renamed over the file,
    // which keeps its mode and owner. On false the file is as it was.
    bool write(const QString& fileName);

private:
    int verbosity_ = 0;
    QMap<QString, QString> values_;
};
