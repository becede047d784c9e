#pragma once
// Pieces shared by webvane's administration units (programs, scripts, network, configuration,
// services): running a system program with a time limit, checks of names and values that reach
// files, scripts or command lines, and files written whole or not at all.
//
// Every function may run on any thread; none keeps state.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// Writes through the process logger; nothing while there is none.
void adminLog(const QString& text, int level);
int adminVerbosity();

struct ProgramRun {
    bool finished = false; // ended within the time limit (with any exit code)
    QByteArray out;        // standard output (when finished)
    QByteArray err;        // standard error read so far
};
// Runs program with the argument vector (no shell, no standard input) and waits at most
// timeoutMs; a program still running then is killed and reaped before this returns.
ProgramRun runProgram(const QString& program, const QStringList& args, int timeoutMs);

// Whether the text holds a control character (line feed, carriage return, NUL, DEL, ...).
bool hasControlChars(const QString& text);
// A dotted IPv4 address: four decimal numbers 0 to 255 without leading zeros.
bool isIPv4Address(const QString& text);
// A decimal prefix length 0 to 32.
bool isPrefixLength(const QString& text);
// A service unit name: letters, digits and ":_.@-", not empty, no leading "-".
bool isUnitName(const QString& text);
// One file-name component: not empty, not "." or "..", no "/", no control character.
bool isFileNameComponent(const QString& text);

// Replaces the file at path by content: a fresh temporary file in the same folder (never
// through an existing file or link) gets mode and, where permitted, owner and group, is synced
// and renamed over path, so a reader sees the old file or the new one, never a part. False (the
// temporary file removed, path untouched) on any failure; error says why.
bool replaceFile(const QString& path, const QByteArray& content, mode_t mode, uid_t uid, gid_t gid,
                 QString* error = nullptr);
// Creates path anew (removing what is there, a link included, but never opening it) with the
// content and mode. False when the old entry cannot be removed or the file not written.
bool createFreshFile(const QString& path, const QByteArray& content, mode_t mode);
