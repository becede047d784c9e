#pragma once

#include <QString>
#include <QVector>

// Number formats of the reading table.
namespace readingtext {

// "g" form with 2 significant digits, as printf's %.2g ("1.2e+02", "0.5").
QString g2(double v);
// "g" form with 6 significant digits.
QString g6(double v);
// g2 right-aligned in 5 characters, filled with "0" after any minus sign ("003.3", "-0.5").
QString zero5(double v);
// Each value formatted and followed by one blank; empty for an empty list.
template <class T, class F> QString list(const QVector<T>& values, F format) {
    QString text;
    for (const T& v : values) {
        text += format(v) + QLatin1Char(' ');
    }
    return text;
}

} // namespace readingtext
