#pragma once
// User program files in the program folder over HTTP: list with running state, rename, remove,
// start/stop through the script runner, the interpreter's output and variables, and upload.
//
// A program is named by "name" and "suffix"; its file is name + "." + suffix (name alone when
// the suffix is empty) and must be one name component (no leading "-", quote, "$", backquote,
// ";" or backslash) naming a regular file directly in the folder (a start also takes a name
// whose file is missing: the interpreter reports it in the program's output). A rename never
// overwrites; an upload is written to a fresh temporary file in the folder, synced and renamed into
// place. Anything else is refused: false (HTTP 400), or for the upload "success": false.
//
// The functions keep no state and may run on any HTTP worker thread.

#include <QByteArray>
#include <QString>

class ScriptRunner;

QByteArray createProgramData(const QString& folder, const ScriptRunner* runner);
QByteArray createGlobalVarsData(const ScriptRunner* runner);
QByteArray createTavistoOutData(const ScriptRunner* runner);

bool renameProgram(const QString& folder, const QByteArray& body);
bool programClicked(const QString& folder, ScriptRunner* runner, const QByteArray& body);
bool removeClicked(const QString& folder, const QByteArray& body);

// Always answers; out = {"message": ..., "success": ...}.
void uploadProgram(const QString& folder, const QByteArray& body, QByteArray& out);

// The file of a program in folder; empty when name and suffix do not make one file-name
// component.
QString programPath(const QString& folder, const QString& name, const QString& suffix);
