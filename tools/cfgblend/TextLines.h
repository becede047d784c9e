#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One line of a text file: its text and the bytes that ended it ("\n", "\r\n", or nothing for a
// last line without a line end).
struct TextLine {
    QByteArray text;
    QByteArray ending;
};

// Splits file contents into lines so that joining text and ending of every line gives back the
// contents byte for byte.
QList<TextLine> splitLines(const QByteArray& contents);

// A trimmed line that begins with "#" or ";".
bool isCommentLine(const QString& trimmedLine);

// Writes the text and a line end to standard output.
void printLine(const QString& text);
// Writes the text and a line end to standard error.
void printErrorLine(const QString& text);
