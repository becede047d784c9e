/*
 * Implements busprobe's shared text helpers: placeholder filling in a single pass over the format,
 * real-number formatting, decoding bytes up to a zero byte, and escaping through the logger's
 * printable-text routine. It also reads integer command-line words. QString's own conversion fails
 * alike on words that are not numbers and on numbers that overflow, so a regular-expression test
 * on the word's form tells the two cases apart.
 */
#include "Text.h"

#include "zel/valdrimo/daemons/Log.h"

#include <QRegularExpression>

namespace busprobe {

QString fill(const QString& format, const QStringList& values) {
    QString out;
    // Only a capacity hint, about 16 characters for each value; longer values still fit.
    out.reserve(format.size() + 16 * values.size());
    const int n = format.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = format.at(i);
        if (c == QLatin1Char('%') && i + 1 < n && format.at(i + 1).isDigit()) {
            int number = format.at(i + 1).digitValue();
            int used = 1;
            // A second digit belongs to the placeholder only when that many values exist.
            if (i + 2 < n && format.at(i + 2).isDigit()) {
                const int two = number * 10 + format.at(i + 2).digitValue();
                // Example: with one value, "%12" does not take the second digit, so it gives
                // values[0] followed by "2". With twelve values, it gives values[11].
                if (two >= 10 && two <= values.size()) {
                    number = two;
                    used = 2;
                }
            }
            // "%0", or a number beyond the count of values, is copied as plain text one character
            // at a time.
            if (number >= 1 && number <= values.size()) {
                out += values.at(number - 1);
                i += used;
                continue;
            }
        }
        out += c;
    }
    return out;
}

QString real(double value) {
    return QString::number(value, 'g', 6);
}

QString bytesText(const QByteArray& bytes) {
    const int end = bytes.indexOf('\0');
    // With no zero byte present, the whole array is decoded.
    return QString::fromUtf8(bytes.constData(), end < 0 ? bytes.size() : end);
}

QString escapedText(const QString& text) {
    return zel::valdrimo::daemons::printableLogText(text);
}

QString escapedDocument(const QString& text) {
    return zel::valdrimo::daemons::printableLogText(text, true);
}

namespace {

// True for a word that has the form of a decimal integer, sign allowed.
bool looksInteger(const QString& word) {
    static const QRegularExpression re(QStringLiteral("^\\s*[+-]?[0-9]+\\s*$"));
    return re.match(word).hasMatch();
}

bool allZero(const QString& word) {
    for (QChar c : word)
        if (c.isDigit() && c != QLatin1Char('0'))
            return false;
    return true;
}

} // namespace

int intWord(const QString& word, bool* outOfRange) {
    bool ok = false;
    const int v = word.toInt(&ok, 10);
    if (ok)
        return v;
    // The flag is only ever set, never cleared, so the caller has to start it at false. Example:
    // "99999999999" sets it, while "abc" gives 0 without setting it.
    if (looksInteger(word) && outOfRange)
        *outOfRange = true;
    return 0;
}

unsigned int uintWord(const QString& word, bool* outOfRange) {
    bool ok = false;
    const unsigned int v = word.toUInt(&ok, 10);
    if (ok)
        return v;
    // "-0" is zero; any other negative number does not fit.
    if (looksInteger(word) && !allZero(word) && outOfRange)
        *outOfRange = true;
    return 0;
}

} // namespace busprobe
