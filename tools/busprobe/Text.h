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
