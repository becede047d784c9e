// Text helpers shared by busprobe's command line, echo and publish code.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace busprobe {

// Replaces the placeholders %1, %2, ... of `format` by values[0], values[1], ... in a single
// scan of the format: text that a value brings in is never looked at again, so a value holding
// "%1" is printed as it stands. Placeholders without a value stay as they are.
QString fill(const QString& format, const QStringList& values);

// A real value in the general form with 6 significant digits (0.5, 1234.57, 1e+06).
QString real(double value);

// Bytes as text: decoded as UTF-8 up to the first zero byte.
QString bytesText(const QByteArray& bytes);

// A text from a peer (a client's name, a camera's, a scan parameter, a logged message) as it is
// printed: every control character is escaped as the logger escapes a record, line feeds and
// tabs too, so that no peer text can start a printed line of its own.
QString escapedText(const QString& text);

// A text that spans lines on purpose (a JSON topic's body, a program's description, the lines
// of a display text) as it is printed: its line feeds and tabs stay, so that an indented
// document keeps its shape; every other control character (ESC, CR, ...) is escaped as
// escapedText() escapes it.
QString escapedDocument(const QString& text);

// One of two words for a flag.
inline QString flag(bool value, const char* yes, const char* no) {
    return QString::fromLatin1(value ? yes : no);
}

// Radians to degrees as the echo and publish texts use it.
constexpr double kPi = 3.141592653589793;
inline double toDegrees(double rad) {
    return rad * 180.0 / kPi;
}
inline double toRadians(double deg) {
    return deg * kPi / 180.0;
}

// Integer words of the command line. A word that is no number gives 0; a number that does not
// fit the type sets `outOfRange` (and gives 0) so the caller can refuse it.
int intWord(const QString& word, bool* outOfRange);
unsigned int uintWord(const QString& word, bool* outOfRange);

} // namespace busprobe
