#include "TextLines.h"

#include <cstdio>

QList<TextLine> splitLines(const QByteArray& contents) {
    QList<TextLine> lines;
    int start = 0;
    while (start < contents.size()) {
        const int newline = contents.indexOf('\n', start);
        if (newline < 0) {
            lines.append({contents.mid(start), QByteArray()});
            break;
        }
        int end = newline;
        if (end > start && contents.at(end - 1) == '\r')
            --end;
        lines.append({contents.mid(start, end - start), contents.mid(end, newline + 1 - end)});
        start = newline + 1;
    }
    return lines;
}

namespace {

// A byte b of 0x80 or more that is no part of a character stands as EscapedByte + b.
constexpr char16_t EscapedByte = 0xF700;

bool escapes(char16_t unit) {
    return unit >= EscapedByte + 0x80 && unit <= EscapedByte + 0xFF;
}

bool continuation(const QByteArray& bytes, int at) {
    return at < bytes.size() && (uchar(bytes.at(at)) & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at `at` (no overlong form, no surrogate, nothing
// past U+10FFFF), 0 if there is none.
int sequenceLength(const QByteArray& bytes, int at) {
    const uchar lead = uchar(bytes.at(at));
    if (lead < 0x80)
        return 1;
    const uchar second = at + 1 < bytes.size() ? uchar(bytes.at(at + 1)) : 0;
    int length = 0;
    uchar low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (second < low || second > high)
        return 0;
    for (int i = 2; i < length; ++i)
        if (!continuation(bytes, at + i))
            return 0;
    return length;
}

} // namespace

QString textOf(const QByteArray& bytes) {
    QString text;
    text.reserve(bytes.size());
    for (int at = 0; at < bytes.size();) {
        const int length = sequenceLength(bytes, at);
        const QString character =
            length == 0 ? QString() : QString::fromUtf8(bytes.constData() + at, length);
        if (length == 0 || (character.size() == 1 && escapes(character.at(0).unicode()))) {
            text += QChar(char16_t(EscapedByte + uchar(bytes.at(at))));
            ++at;
            continue;
        }
        text += character;
        at += length;
    }
    return text;
}

QByteArray bytesOf(const QString& text) {
    QByteArray bytes;
    bytes.reserve(text.size());
    for (int at = 0; at < text.size();) {
        const char16_t unit = text.at(at).unicode();
        if (escapes(unit)) {
            bytes += char(unit - EscapedByte);
            ++at;
            continue;
        }
        // A character, of one code unit or of a surrogate pair.
        const int length =
            QChar::isHighSurrogate(unit) && at + 1 < text.size() && text.at(at + 1).isLowSurrogate()
                ? 2
                : 1;
        bytes += text.mid(at, length).toUtf8();
        at += length;
    }
    return bytes;
}

bool isCommentLine(const QString& trimmedLine) {
    return trimmedLine.startsWith(QLatin1Char('#')) || trimmedLine.startsWith(QLatin1Char(';'));
}

namespace {

// The text as a reader is shown it: a character that stands for a byte (textOf) becomes the
// replacement character U+FFFD, since the byte is no character of the text.
QString shownText(const QString& text) {
    QString shown = text;
    for (QChar& unit : shown)
        if (escapes(unit.unicode()))
            unit = QChar::ReplacementCharacter;
    return shown;
}

} // namespace

void printLine(const QString& text) {
    std::fputs(shownText(text).toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
}

void printErrorLine(const QString& text) {
    std::fputs(shownText(text).toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
}
