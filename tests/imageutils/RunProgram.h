#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What a finished program left behind. exitCode is -1 when it crashed or did not finish.
struct RunResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end (waiting at most timeoutMs) and collects its output.
RunResult runProgram(const QString& program, const QStringList& args, int timeoutMs = 60000);

// Reads a whole file; an empty array when it cannot be read.
QByteArray readAll(const QString& path);
// Writes a whole file; false on failure.
bool writeAll(const QString& path, const QByteArray& contents);
