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

// The text of a line's bytes, and the way back, so that any bytes come back as they were: a
// UTF-8 sequence is its character, and every other byte (Latin-1 text, a broken sequence) stands
// for itself as a character of the private use area, U+F780 to U+F7FF, which is no blank and
// leaves the text well-formed for the patterns that read it. Those characters coming as UTF-8 in
// a file are taken byte by byte as well, so that they too come back as they were.
QString textOf(const QByteArray& bytes);
QByteArray bytesOf(const QString& text);

// A trimmed line that begins with "#" or ";".
bool isCommentLine(const QString& trimmedLine);

// Writes the text and a line end to standard output; a character that stands for a byte
// (textOf) is shown as the replacement character U+FFFD, since the byte is no character.
void printLine(const QString& text);
// Writes the text and a line end to standard error, shown as printLine's.
void printErrorLine(const QString& text);
