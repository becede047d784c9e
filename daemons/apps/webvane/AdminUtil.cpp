/*
 * Holds helpers for the administration units: log records rate-limited per cause, programs run in
 * their own process group under a time limit, checks of client-supplied names and addresses, and
 * file writes. replaceFile swaps a file in through a synced temporary file and a rename.
 * createFreshFile recreates a path without ever opening what was there. Only limitedAdmits keeps
 * state: a static per-cause count, guarded by a static mutex.
 */
#include "AdminUtil.h"

#include "zel/valdrimo/daemons/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void adminLog(const QString& text, int level) {
    zel::valdrimo::daemons::logToInstance(text, level);
}

int adminVerbosity() {
    return zel::valdrimo::daemons::instanceVerbosity();
}

QString logField(const QString& text) {
    zel::valdrimo::daemons::EscapeOptions options;
    options.backslashes = true;
    options.maxChars = kLogFieldChars;
    return zel::valdrimo::daemons::escapeText(text, options);
}

bool limitedLogAdmits(const char* cause, int level) {
    return level <= adminVerbosity() && limitedAdmits(cause, level);
}

// Counts are kept per cause in whole steady-clock seconds, not a sliding window. For example, 25
// records of a cause in second t admit the first 20 and refuse 5. The first record in any later
// second finds records 25, reports 5 suppressed, and restarts the count at 1.
bool limitedAdmits(const char* cause, int level) {
    struct Count {
        qint64 second = -1;
        int records = 0;
    };
    static QMutex lock;
    static QHash<QByteArray, Count> counts; // by the cause's text: a fixed set
    const qint64 now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    int records;
    int suppressed = 0; // of the second that ended, told once the next record comes
    {
        QMutexLocker locker(&lock);
        Count& count = counts[QByteArray(cause)];
        if (count.second != now) {
            suppressed = std::max(0, count.records - kLogRecordsPerSecond);
            count.second = now;
            count.records = 0;
        }
        records = ++count.records;
    }
    // This is logged after the lock is released, so adminLog never runs under it.
    if (suppressed > 0)
        adminLog(QStringLiteral("%1 ... suppressed (%2 records)")
                     .arg(QString::fromUtf8(cause))
                     .arg(suppressed),
                 level);
    return records <= kLogRecordsPerSecond;
}

// A negative pid addresses the group whose id is that pid; setupChildProcess made the child such a
// group's leader. A pid of 0 means no process is running, and the kill is skipped.
void GroupProcess::killGroup() {
    const qint64 pid = processId();
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
}

// Qt calls this in the child before exec. It makes a new group whose id equals the child's pid.
void GroupProcess::setupChildProcess() {
    ::setpgid(0, 0);
}

// If start fails, waitForFinished returns false at once and the state is NotRunning. The result is
// then unfinished with empty err, and nothing is killed.
ProgramRun runProgram(const QString& program, const QStringList& args, int timeoutMs) {
    ProgramRun run;
    GroupProcess process;
    process.setProgram(program);
    process.setArguments(args);
    process.start(QIODevice::ReadOnly);
    run.finished = process.waitForFinished(timeoutMs);
    if (run.finished) {
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
        return run;
    }
    // The error output is taken before the kill, while it can still be read.
    run.err = process.readAllStandardError();
    if (process.state() != QProcess::NotRunning) {
        // The group is killed first to reach descendants. kill() also ends the program itself
        // should it have left the group, and the wait reaps it.
        process.killGroup();
        process.kill();
        process.waitForFinished(-1);
    }
    return run;
}

bool hasControlChars(const QString& text) {
    for (const QChar c : text) {
        // Other_Control also covers the C1 controls U+0080 to U+009F.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

bool isIPv4Address(const QString& text) {
    static const QRegularExpression form(QStringLiteral(
        "^(0|[1-9][0-9]{0,2})\\.(0|[1-9][0-9]{0,2})\\.(0|[1-9][0-9]{0,2})\\.(0|[1-9][0-9]{0,2})$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return false;
    for (int i = 1; i <= 4; ++i) {
        if (match.captured(i).toInt() > 255)
            return false;
    }
    return true;
}

bool isPrefixLength(const QString& text) {
    static const QRegularExpression form(QStringLiteral("^(0|[1-9][0-9]?)$"));
    // For example, "32" passes, "33" fails the bound, and "07" fails the pattern.
    return form.match(text).hasMatch() && text.toInt() <= 32;
}

bool isUnitName(const QString& text) {
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9:_.@][A-Za-z0-9:_.@-]*$"));
    return text.size() <= 256 && form.match(text).hasMatch();
}

bool isFileNameComponent(const QString& text) {
    return !text.isEmpty() && text != QLatin1String(".") && text != QLatin1String("..") &&
           !text.contains(QLatin1Char('/')) && !hasControlChars(text);
}

namespace {
// Loops over partial writes and retries on EINTR. On failure errno stays as write left it, for
// errnoText.
bool writeAll(int fd, const QByteArray& content) {
    const char* data = content.constData();
    qsizetype left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        left -= n;
    }
    return true;
}

// The folder is synced so that the rename survives a crash. Failures here are ignored.
void syncFolder(const QByteArray& folder) {
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// This must run before any later call can change errno.
QString errnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}
} // namespace

bool replaceFile(const QString& path, const QByteArray& content, mode_t mode, uid_t uid, gid_t gid,
                 QString* error) {
    const QFileInfo info(path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    // The temporary file sits in the same folder, so rename replaces atomically on one file
    // system. For example, /etc/x.conf becomes /etc/.x.conf.XXXXXX, with the Xs filled in by
    // mkostemp.
    QByteArray name = folder + "/." + QFile::encodeName(info.fileName()) + ".XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = errnoText();
        return false;
    }
    bool ok = writeAll(fd, content) && ::fchmod(fd, mode) == 0;
    // The owner is changed only when it differs from the process's own. EPERM is tolerated, so an
    // unprivileged process keeps its own ownership.
    if (ok && (uid != ::geteuid() || gid != ::getegid()) && ::fchown(fd, uid, gid) != 0 &&
        errno != EPERM)
        ok = false;
    ok = ok && ::fsync(fd) == 0;
    if (!ok && error)
        *error = errnoText();
    // A close failure is reported only when nothing failed earlier, so error keeps the first
    // cause.
    if (::close(fd) != 0 && ok) {
        ok = false;
        if (error)
            *error = errnoText();
    }
    if (ok &&
        ::rename(name.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) != 0) {
        ok = false;
        if (error)
            *error = errnoText();
    }
    if (!ok) {
        ::unlink(name.constData());
        return false;
    }
    syncFolder(folder);
    return true;
}

bool createFreshFile(const QString& path, const QByteArray& content, mode_t mode) {
    const QByteArray name = QFile::encodeName(path);
    if (::unlink(name.constData()) != 0 && errno != ENOENT)
        return false;
    // O_EXCL with O_NOFOLLOW fails if any entry reappeared after the unlink, so nothing existing
    // is ever opened. The fchmod that follows sets mode exactly, free of the umask.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, content) && ::fchmod(fd, mode) == 0;
    if (::close(fd) != 0)
        ok = false;
    // A partly written file is removed.
    if (!ok)
        ::unlink(name.constData());
    return ok;
}
