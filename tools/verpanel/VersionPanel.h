#pragma once

#include <QString>

// Where the image build leaves its version.
inline const QString versionFilePath() {
    return QStringLiteral("/version.txt");
}

// The first line of the version file without its line end, or "not available" when the file
// cannot be read.
QString readVersion(const QString& path);

// Shows the image version in a modal about box and returns when the user closes it. Needs a
// QApplication.
void showVersionPanel(const QString& path);
