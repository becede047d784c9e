/*
 * Reads the request table's texts into values for the link. Every integer path starts in
 * saturated(), which trims the text, reads it in base 10 and turns overlong digit strings into the
 * extreme of their sign. integer() clamps that result to a range, and the other readers build on
 * it. filled() pads split parts so that later indexing never runs past the list.
 */
#include "RequestText.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <climits>

namespace requesttext {

namespace {

// The text as a decimal integer, saturated when its digits overflow; nothing when
// unreadable.
std::optional<long long> saturated(const QString& text) {
    const QString t = text.trimmed();
    bool ok = false;
    // toLongLong reports failure on overflow, so the pattern below separates
    // "99999999999999999999" (LLONG_MAX) from "abc" (nothing).
    const long long v = t.toLongLong(&ok, 10);
    if (ok) {
        return v;
    }
    static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
    if (digits.match(t).hasMatch()) {
        return t.startsWith(QLatin1Char('-')) ? LLONG_MIN : LLONG_MAX;
    }
    return std::nullopt;
}

QStringList filled(QStringList parts, int n, const QString& filler) {
    while (parts.size() < n) {
        parts << filler;
    }
    return parts;
}

// One dotted quad; nothing when an octet is above 255.
std::optional<unsigned int> dotted(const QString& text) {
    // Empty parts are skipped, so "10..1" reads as 10, 1, 0, 0.
    const QStringList parts =
        filled(text.split(QLatin1Char('.'), Qt::SkipEmptyParts), 4, QStringLiteral("0"));
    unsigned int value = 0;
    for (int i = 0; i < 4; ++i) {
        const std::optional<long long> octet = saturated(parts.at(i));
        // A missing, unreadable or negative octet counts as 0; only a value above 255, saturated
        // ones included, rejects the text.
        if (octet && *octet > 255) {
            return std::nullopt;
        }
        value = (value << 8) | (octet && *octet > 0 ? static_cast<unsigned int>(*octet) : 0u);
    }
    return value;
}

} // namespace

int integer(const QString& text, int min, int max) {
    const long long v = saturated(text).value_or(0);
    // Clamped while still 64 bits wide, so "300" read by byte() gives 255 rather than a wrapped
    // value.
    return static_cast<int>(std::clamp<long long>(v, min, max));
}

int integer(const QString& text) {
    return integer(text, INT_MIN, INT_MAX);
}

bool flag(const QString& text) {
    return integer(text) != 0;
}

unsigned char byte(const QString& text) {
    return static_cast<unsigned char>(integer(text, 0, 255));
}

unsigned char mask(const QString& text) {
    return static_cast<unsigned char>(static_cast<unsigned int>(integer(text)) & 0xFFu);
}

float real(const QString& text) {
    return static_cast<float>(text.toDouble());
}

QVector<float> reals(const QString& text, int n) {
    // Empty parts are kept, so "1  2" with n = 3 gives 1, 0, 2.
    const QStringList parts = filled(text.split(QLatin1Char(' ')), n, QStringLiteral("0"));
    QVector<float> values;
    for (int i = 0; i < n; ++i) {
        values << real(parts.at(i));
    }
    return values;
}

std::optional<Address> address(const QString& text) {
    const QStringList parts =
        filled(text.split(QLatin1Char(' '), Qt::SkipEmptyParts), 2, QStringLiteral("0.0.0.0"));
    const std::optional<unsigned int> a = dotted(parts.at(0));
    const std::optional<unsigned int> m = dotted(parts.at(1));
    if (!a || !m) {
        return std::nullopt;
    }
    return Address{*a, *m};
}

CanFrame can(const QString& text) {
    const QStringList parts = filled(text.split(QLatin1Char(' ')), 2, QStringLiteral("0"));
    CanFrame frame;
    // Because the parts are filled to two, a lone id still yields DLC 1 with one zero byte: "7FF"
    // gives id 0x7FF and dlc 1.
    frame.dlc = static_cast<unsigned char>(std::min<int>(parts.size() - 1, 8));
    // A 16-bit hexadecimal number; nothing when it does not read as one.
    auto hex16 = [](const QString& part) -> std::optional<unsigned int> {
        bool ok = false;
        const unsigned int v = part.toUShort(&ok, 16);
        return ok ? std::optional<unsigned int>(v) : std::nullopt;
    };
    // toUShort fails above FFFF; readable ids above 0x7FF clamp, so "800" gives 0x7FF.
    frame.id = static_cast<unsigned short>(std::min(hex16(parts.at(0)).value_or(0), 0x7FFu));
    for (int i = 1; i <= frame.dlc; ++i) {
        frame.data[i - 1] = static_cast<unsigned char>(hex16(parts.at(i)).value_or(0) & 0xFFu);
    }
    return frame;
}

} // namespace requesttext
