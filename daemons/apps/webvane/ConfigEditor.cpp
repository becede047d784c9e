/*
 * Rewrites one configuration file in place with new values. write() first refuses any value
 * holding a line break, then, under one process-wide lock, reads the file and its status and lets
 * edit() replace only those setting lines whose section/key address has a new, different value. It
 * then checks that the edited content parses to the same addresses as the old, saves the old
 * content as path + ".bak" with the file's mode and owner, and writes the edited content the same
 * way. Finally it parses the edited content to fill the restart item.
 */
#include "ConfigEditor.h"

#include "AdminUtil.h"

#include "zel/valdrimo/daemons/RegularFile.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using zel::valdrimo::daemons::ConfigLine;
using zel::valdrimo::daemons::ConfigReader;
using zel::valdrimo::daemons::ConfigRestartItem;

namespace {
// One writer at a time across the process: the backup and the file of one path are replaced
// as a pair.
QMutex g_writeLock;

// Content and status of a regular file, opened without waiting on anything else in its place.
bool readRegular(const QString& path, QByteArray* content, struct stat* st) {
    const zel::valdrimo::daemons::RegularFile opened =
        zel::valdrimo::daemons::openRegularFile(QFile::encodeName(path).constData(), O_RDONLY);
    if (opened.outcome != zel::valdrimo::daemons::RegularFile::Opened)
        return false;
    *st = opened.status;
    QFile file;
    // The descriptor is closed by hand here because the QFile did not take it, so AutoCloseHandle
    // never applies to it.
    if (!file.open(opened.fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(opened.fd);
        return false;
    }
    *content = file.readAll();
    // A read error counts as failure, so write() never edits a partly read file.
    return file.error() == QFileDevice::NoError;
}

QStringList addresses(const QByteArray& content, const QString& path) {
    ConfigReader reader;
    reader.parse(content, path);
    return reader.items().keys(); // sorted
}
} // namespace

QByteArray ConfigEditor::edit(const QByteArray& content, const QString& path, bool* changed) const {
    *changed = false;
    // Lines are split on '\n' alone and joined back the same way, so unchanged lines and the line
    // order come back byte for byte.
    QList<QByteArray> lines = content.split('\n');
    QString section;
    for (QByteArray& raw : lines) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const ConfigLine kind = ConfigReader::classify(line);
        if (kind.kind == ConfigLine::Section) {
            section = kind.section;
            continue;
        }
        if (kind.kind != ConfigLine::Setting)
            continue;
        // Settings before any section get the address "/key". For example, "port = 80" under
        // "[net]" with m_values {"net/port": "8080"} becomes the key, its separator and "8080".
        const QString address = section + QLatin1Char('/') + kind.key;
        const auto it = m_values.constFind(address);
        if (it == m_values.constEnd() || it.value() == kind.value)
            continue;
        limitedLog("configuration value changed", 2, "%1 : %2 changed from %3 -> %4", path, address,
                   kind.value, it.value());
        // The whole raw line is rebuilt from the key, the separator and the new value.
        raw = (kind.key + kind.separator + it.value()).toUtf8();
        *changed = true;
    }
    return lines.join('\n');
}

bool ConfigEditor::write(const QString& path, ConfigRestartItem& restart) {
    for (auto it = m_values.constBegin(); it != m_values.constEnd(); ++it) {
        if (it.value().contains(QLatin1Char('\n')) || it.value().contains(QLatin1Char('\r'))) {
            limitedLog("configuration value with a line break", 0,
                       "Error %1: value of %2 holds a line break", path, it.key());
            return false;
        }
    }

    // The lock is taken after the line-break check and held through the read, the backup and the
    // write, so two writers never interleave reading a path with replacing it.
    QMutexLocker lock(&g_writeLock);
    QByteArray old;
    struct stat st;
    if (!readRegular(path, &old, &st))
        return false;
    bool changed = false;
    const QByteArray edited = edit(old, path, &changed);
    // When nothing differs, no backup is made and restart is left as the caller passed it.
    if (!changed)
        return true;

    // Comparing the sorted address lists catches an edit that added, dropped or renamed a setting.
    // The file is left untouched in that case.
    if (addresses(old, path) != addresses(edited, path)) {
        adminLog(
            QStringLiteral("Keys of %1 and %2 are not identical!").arg(path + " (edited)", path),
            0);
        return false;
    }

    const QString backup = path + QStringLiteral(".bak");
    QString error;
    // The backup is written first, so a failure here leaves the original file unchanged. Masking
    // with 07777 keeps the permission, set-id and sticky bits and drops the file-type bits.
    if (!replaceFile(backup, old, st.st_mode & 07777, st.st_uid, st.st_gid, &error)) {
        adminLog(QStringLiteral("Error copying %1 -> %2: %3").arg(path, backup, error), 0);
        return false;
    }
    adminLog(QStringLiteral("Copied %1 -> %2").arg(path, backup), 1);
    if (!replaceFile(path, edited, st.st_mode & 07777, st.st_uid, st.st_gid, &error)) {
        adminLog(QStringLiteral("Error writing %1: %2").arg(path, error), 0);
        return false;
    }
    adminLog(QStringLiteral("Keys match between old and new version of %1").arg(path), 1);

    // The restart command and name come from the edited content in memory, not from a reread of
    // the disk.
    ConfigReader reader;
    reader.parse(edited, path);
    restart.cmd = reader.restartCmd();
    restart.name = reader.restartName();
    return true;
}
