/*
 * Serves the user-program folder over HTTP. It lists files with their running state, shows the
 * interpreter's output and variables, renames, removes and uploads files, and starts or stops a
 * program through ScriptRunner. A name from a request becomes a path only through programPath, or
 * through the upload's own check of isProgramFileName. Both demand one file-name component without
 * a leading "-" or the shell characters. Existing files are checked with lstat, so a symlink or
 * directory at a path counts as not a regular file.
 */
#include "UserPrograms.h"

#include "AdminUtil.h"
#include "ScriptRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// One file-name component that a shell or an option parser would read as itself: no leading
// "-", no quote, "$", backquote, ";" or backslash.
bool isProgramFileName(const QString& name) {
    // Both the whole file name and the bare name must pass this check in programPath.
    static const QString shellChars = QStringLiteral("\"'$`;\\");
    if (!isFileNameComponent(name) || name.startsWith(QLatin1Char('-')))
        return false;
    for (const QChar c : name) {
        if (shellChars.contains(c))
            return false;
    }
    return true;
}

bool isRegularFile(const QString& path) {
    struct stat st;
    // lstat does not follow links, so a symlink to a regular file is refused. An empty path, which
    // is programPath's failure value, is also refused.
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

bool parseObject(const QByteArray& body, QJsonObject* object) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // Fails on a syntax error and also on valid JSON whose top level is not an object.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    *object = document.object();
    return true;
}

QString programOf(const QString& folder, const QJsonObject& object) {
    const QJsonValue name = object.value(QStringLiteral("name"));
    const QJsonValue suffix = object.value(QStringLiteral("suffix"));
    // A missing suffix counts as empty and adds no dot. A suffix of any other type, such as a
    // number, rejects the request.
    if (!name.isString() || !(suffix.isString() || suffix.isUndefined()))
        return QString();
    return programPath(folder, name.toString(), suffix.toString());
}

// Renames without ever replacing an existing entry.
bool renameNoReplace(const QString& from, const QString& to) {
    const QByteArray a = QFile::encodeName(from);
    const QByteArray b = QFile::encodeName(to);
#ifdef RENAME_NOREPLACE
    // With RENAME_NOREPLACE, an existing target fails the call with EEXIST. Only EINVAL or ENOSYS,
    // meaning the call is not supported, fall back to link.
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
#endif
    // link(2) also fails when the target exists, so the fallback never replaces an entry either.
    if (::link(a.constData(), b.constData()) != 0)
        return false;
    ::unlink(a.constData());
    return true;
}

QByteArray uploadReply(const QString& message, bool success) {
    // Logs at level 1 on success and level 0 on failure, then returns {"message", "success"}.
    limitedLog("uploadProgram", success ? 1 : 0, "%1", message);
    return QJsonDocument(QJsonObject{{QStringLiteral("message"), message},
                                     {QStringLiteral("success"), success}})
        .toJson();
}
} // namespace

QString programPath(const QString& folder, const QString& name, const QString& suffix) {
    const QString file = suffix.isEmpty() ? name : name + QLatin1Char('.') + suffix;
    // An empty folder or a refused name gives a null string, which callers treat as refusal. Name
    // "a" with suffix "py" gives "<absolute folder>/a.py".
    if (folder.isEmpty() || !isProgramFileName(file) || !isProgramFileName(name))
        return QString();
    return QDir::cleanPath(QDir(folder).absolutePath() + QLatin1Char('/') + file);
}

QByteArray createProgramData(const QString& folder, const ScriptRunner* runner) {
    QJsonArray list;
    int id = 1;
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files);
    for (const QFileInfo& file : files) {
        // The absolute path is compared with the interpreter's arguments, which hold the path
        // programPath built.
        const bool running = runner && runner->isValdrimoViewRunning(file.absoluteFilePath());
        // For "a.tar.gz", baseName gives "a" and completeSuffix gives "tar.gz". "old" repeats the
        // name so the client can send it back when renaming.
        list.append(QJsonObject{{QStringLiteral("id"), id++},
                                {QStringLiteral("name"), file.baseName()},
                                {QStringLiteral("old"), file.baseName()},
                                {QStringLiteral("suffix"), file.completeSuffix()},
                                {QStringLiteral("action"),
                                 running ? QStringLiteral("running") : QStringLiteral("stopped")}});
    }
    return QJsonDocument(list).toJson();
}

QByteArray createGlobalVarsData(const ScriptRunner* runner) {
    QJsonArray list;
    int id = 1;
    // Without a runner the reply is an empty array. Ids count from 1 in name order.
    const QMap<QString, QString> vars = runner ? runner->globalVars() : QMap<QString, QString>();
    for (auto it = vars.constBegin(); it != vars.constEnd(); ++it) {
        list.append(QJsonObject{{QStringLiteral("id"), id++},
                                {QStringLiteral("name"), it.key()},
                                {QStringLiteral("value"), it.value()}});
    }
    return QJsonDocument(list).toJson();
}

QByteArray createTavistoOutData(const ScriptRunner* runner) {
    QJsonArray list;
    int id = 1;
    const QStringList lines = runner ? runner->tavistoOutput() : QStringList();
    for (const QString& line : lines)
        list.append(QJsonObject{{QStringLiteral("id"), id++}, {QStringLiteral("value"), line}});
    return QJsonDocument(list).toJson();
}

bool renameProgram(const QString& folder, const QByteArray& body) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return false;
    // Every element is checked before any file is renamed.
    QList<QPair<QString, QString>> renames;
    for (const QJsonValue& element : document.array()) {
        // toObject gives an empty object for a non-object element, which the isObject check below
        // then refuses.
        const QJsonObject object = element.toObject();
        const QJsonValue name = object.value(QStringLiteral("name"));
        const QJsonValue old = object.value(QStringLiteral("old"));
        const QJsonValue suffix = object.value(QStringLiteral("suffix"));
        if (!element.isObject() || !name.isString() || !old.isString() ||
            !(suffix.isString() || suffix.isUndefined()))
            return false;
        // Only the new name is trimmed; an empty or unchanged name leaves that element out and is
        // not an error.
        const QString newName = name.toString().trimmed();
        if (newName.isEmpty() || newName == old.toString())
            continue;
        const QString from = programPath(folder, old.toString(), suffix.toString());
        const QString to = programPath(folder, newName, suffix.toString());
        // Any refused element refuses the whole request before anything is renamed.
        if (!isRegularFile(from) || to.isEmpty()) {
            limitedLog("Error renameProgram:", 0, "Error renameProgram: %1 -> %2 refused",
                       old.toString(), newName);
            return false;
        }
        renames.append({from, to});
    }
    bool ok = true;
    // A failed rename does not stop the rest, but the result is false.
    for (const auto& rename : renames) {
        if (!renameNoReplace(rename.first, rename.second)) {
            limitedLog("Error renaming", 0, "Error renaming %1 -> %2", rename.first, rename.second);
            ok = false;
        }
    }
    return ok;
}

bool programClicked(const QString& folder, ScriptRunner* runner, const QByteArray& body) {
    QJsonObject object;
    if (!runner || !parseObject(body, &object))
        return false;
    const QString path = programOf(folder, object);
    if (path.isEmpty())
        return false;
    // Clicking toggles the program. Stopping ends whatever the interpreter runs, and both actions
    // are only posted, so true means requested.
    if (runner->isValdrimoViewRunning(path)) {
        runner->stopValdrimoView();
        return true;
    }
    // A missing file goes to the interpreter all the same, which reports it in the program's
    // output; only something other than a regular file standing there is refused.
    struct stat st;
    // A successful lstat refuses anything that is not a regular file. A failed lstat refuses every
    // error except ENOENT.
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 ? !S_ISREG(st.st_mode)
                                                               : errno != ENOENT)
        return false;
    runner->runValdrimoView(path);
    return true;
}

bool removeClicked(const QString& folder, const QByteArray& body) {
    QJsonObject object;
    if (!parseObject(body, &object))
        return false;
    const QString path = programOf(folder, object);
    // Only a regular file is removed; a symlink or directory is refused.
    return isRegularFile(path) && QFile::remove(path);
}

void uploadProgram(const QString& folder, const QByteArray& body, QByteArray& out) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        out = uploadReply(QStringLiteral("Error: /data/uploadProgram/ - Invalid JSON: %1")
                              .arg(error.errorString()),
                          false);
        return;
    }
    // A top level that is not an object gives an empty object, so name is empty and is refused
    // below.
    const QJsonObject object = document.object();
    const QString name = object.value(QStringLiteral("name")).toString();
    // A missing size reads as 0, so only empty data passes the size check.
    const int size = object.value(QStringLiteral("size")).toInt();
    QString data = object.value(QStringLiteral("data")).toString();
    const int comma = data.indexOf(QLatin1Char(','));
    // Strips a prefix such as a data-URL header, up to but not including the comma.
    if (comma > 0)
        data.remove(0, comma);
    const QByteArray decoded = QByteArray::fromBase64(data.toLatin1());
    if (decoded.size() != size) {
        out = uploadReply(QStringLiteral("decoded file size %1 != expected file size %2")
                              .arg(decoded.size())
                              .arg(size),
                          false);
        return;
    }
    const QString path =
        folder.isEmpty() || !isProgramFileName(name) ? QString() : folder + QLatin1Char('/') + name;
    struct stat st;
    // An existing regular file is replaced, but anything else already at the path refuses the
    // upload.
    const bool taken = !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0 &&
                       !S_ISREG(st.st_mode);
    // The file is written with mode 0644 and owned by the daemon's effective user and group.
    if (path.isEmpty() || taken || !replaceFile(path, decoded, 0644, ::geteuid(), ::getegid())) {
        out = uploadReply(QStringLiteral("Error writing file %1 with size %2")
                              .arg(path.isEmpty() ? name : path)
                              .arg(size),
                          false);
        return;
    }
    // Sizes from 1024 on are shown in whole kB: 1500 gives "1kB", and 1000 gives "1000 bytes".
    const QString sizeText = size < 1024 ? QStringLiteral("%1 bytes").arg(size)
                                         : QStringLiteral("%1kB").arg(size / 1024);
    out = uploadReply(QStringLiteral("Wrote %1 to file %2").arg(sizeText, path), true);
}
