/*
 * Runs an external program for the tests: start it, close its input, wait with the same timeout at
 * each stage, then collect stdout, stderr and the exit code. It also moves a whole file's bytes in
 * or out.
 */
#include "RunProgram.h"

#include <QFile>
#include <QProcess>

RunResult runProgram(const QString& program, const QStringList& args, int timeoutMs) {
    QProcess process;
    process.start(program, args);
    RunResult result;
    // If the program never starts, the result is returned untouched.
    if (!process.waitForStarted(timeoutMs))
        return result;
    // Closing stdin gives the program end of input, so it can't wait on it forever.
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(timeoutMs);
    if (!finished) {
        // Killed on timeout and waited for again, so its output can still be read below.
        process.kill();
        process.waitForFinished(timeoutMs);
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    // exitCode is set only for a normal exit within the timeout.
    if (finished && process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    return result;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    // An unopenable file gives empty bytes, the same as an empty file.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool writeAll(const QString& path, const QByteArray& contents) {
    // True only if the open, a write of every byte and the flush all succeed.
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(contents) == contents.size() && file.flush();
}
