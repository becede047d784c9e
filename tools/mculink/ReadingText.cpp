/*
 * Turns reading values into text with the "g" form of QString::number; zero5 pads to five
 * characters, so 3.3 gives "003.3" and -12 gives "-0012".
 */
#include "ReadingText.h"

namespace readingtext {

QString g2(double v) {
    return QString::number(v, 'g', 2);
}

QString g6(double v) {
    return QString::number(v, 'g', 6);
}

QString zero5(double v) {
    const QString digits = g2(v);
    const bool negative = digits.startsWith(QLatin1Char('-'));
    const QString magnitude = negative ? digits.mid(1) : digits;
    const int width = 5 - (negative ? 1 : 0);
    return (negative ? QStringLiteral("-") : QString()) +
           magnitude.rightJustified(width, QLatin1Char('0'));
}

} // namespace readingtext
