/*
 * Reads the first line of the version file, dropping one trailing newline, and shows it as
 * "Version: …" in a modal about box, or "not available" when the file cannot be opened.
 */
#include "VersionPanel.h"

#include <QFile>
#include <QMessageBox>

QString readVersion(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QStringLiteral("not available");
    QByteArray line = file.readLine();
    if (line.endsWith('\n'))
        line.chop(1);
    return QString::fromUtf8(line);
}

void showVersionPanel(const QString& path) {
    QMessageBox::about(nullptr, QStringLiteral("Valdrimo image"),
                       QStringLiteral("Version: ") + readVersion(path));
}
