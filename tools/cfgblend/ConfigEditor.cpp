#include "ConfigEditor.h"

#include "ConfigReader.h"
#include "RegularFile.h"
#include "TextLines.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void printMap(const QMap<QString, QString>& map) {
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        printLine(it.key() + QLatin1Char(' ') + it.value());
}

bool writeAll(int fd, const QByteArray& data) {
    const char* p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

// A file created next to the target, removed again unless it was renamed over the target.
class SiblingTempFile {
public:
    explicit SiblingTempFile(const QString& target) {
        QString base = QCoreApplication::applicationName();
        if (base.isEmpty())
            base = QStringLiteral("cfgblend");
        const QString dir = QFileInfo(target).absolutePath();
        QByteArray name =
            QFile::encodeName(dir + QStringLiteral("/.") + base + QStringLiteral(".XXXXXX"));
        fd_ = ::mkstemp(name.data());
        if (fd_ >= 0)
            path_ = name;
    }
    ~SiblingTempFile() {
        closeFd();
        if (!path_.isEmpty())
            ::unlink(path_.constData());
    }
    SiblingTempFile(const SiblingTempFile&) = delete;
    SiblingTempFile& operator=(const SiblingTempFile&) = delete;

    int fd() const { return fd_; }
    QString path() const { return QFile::decodeName(path_); }

    // Flushes the contents to disk, reads them back through the same descriptor (the name
    // could meanwhile stand for another file) and closes the file; false if any step fails.
    bool syncReadBackAndClose(QByteArray* contents) {
        const bool synced = ::fsync(fd_) == 0;
        const bool readBack = ::lseek(fd_, 0, SEEK_SET) == 0 && readToEnd(fd_, contents);
        return closeFd() && synced && readBack;
    }

    bool renameOver(const QByteArray& target) {
        if (::rename(path_.constData(), target.constData()) != 0)
            return false;
        path_.clear();
        return true;
    }

private:
    bool closeFd() {
        if (fd_ < 0)
            return true;
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

    int fd_ = -1;
    QByteArray path_;
};

void syncFolder(const QByteArray& file) {
    const QByteArray dir = QFile::encodeName(QFileInfo(QFile::decodeName(file)).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

bool ConfigEditor::write(const QString& fileName) {
    // The file is replaced by name, so it must be the regular file at that name: a link there
    // would have the result read from and written over whatever it points to.
    QByteArray contents;
    struct stat st;
    {
        RegularFile input(fileName, RegularFile::RefuseLinks);
        if (!input.isOpen() || !input.readAll(&contents))
            return false;
        st = input.status();
    }
    const QByteArray targetPath = QFile::encodeName(fileName);
    const QList<TextLine> lines = splitLines(contents);

    // Build the merged contents and what reading them back has to give.
    QByteArray merged;
    QMap<QString, QString> expected;
    QString section;
    for (const TextLine& line : lines) {
        const QString t = textOf(line.text).trimmed();
        if (t.isEmpty() || isCommentLine(t)) {
            merged += line.text + line.ending;
            continue;
        }
        if (t.startsWith(QLatin1Char('[')) && t.endsWith(QLatin1Char(']'))) {
            section = t.mid(1, t.size() - 2);
            merged += line.text + line.ending;
            continue;
        }
        const int at = settingSeparator(t);
        if (at < 0) {
            merged += line.text + line.ending;
            continue;
        }
        const QString key = t.left(at);
        const QString fullKey = section + QLatin1Char('/') + key;
        const auto old = values_.constFind(fullKey);
        if (old == values_.cend()) {
            merged += line.text + line.ending;
            expected.insert(fullKey, t.mid(at + 1));
            continue;
        }
        // Keep the line's own separator. An empty value behind a blank would vanish when the line
        // is trimmed on reading, so it gets an equals sign.
        QString separator = t.mid(at, 1);
        if (old->isEmpty() && separator != QLatin1String("="))
            separator = QStringLiteral("=");
        merged += bytesOf(key + separator + *old);
        merged += line.ending.isEmpty() ? QByteArray("\n") : line.ending;
        expected.insert(fullKey, *old);
    }

    SiblingTempFile temp(fileName);
    if (temp.fd() < 0)
        return false;
    struct stat tempStat;
    if (::fstat(temp.fd(), &tempStat) != 0)
        return false;
    if ((tempStat.st_uid != st.st_uid || tempStat.st_gid != st.st_gid) &&
        ::fchown(temp.fd(), st.st_uid, st.st_gid) != 0)
        return false;
    if (::fchmod(temp.fd(), st.st_mode & 07777) != 0)
        return false;
    // What is on disk has to be what was meant, byte for byte and setting for setting.
    QByteArray written;
    if (!writeAll(temp.fd(), merged) || !temp.syncReadBackAndClose(&written) || written != merged)
        return false;
    ConfigReader check;
    check.parse(written, QFileInfo(temp.path()).absoluteFilePath());
    if (verbosity_ >= 2) {
        printLine(QStringLiteral("****read"));
        printMap(check.items());
        printLine(QStringLiteral("****set"));
        printMap(expected);
    }
    if (check.items() != expected)
        return false;

    if (!temp.renameOver(targetPath))
        return false;
    syncFolder(targetPath);
    return true;
}
