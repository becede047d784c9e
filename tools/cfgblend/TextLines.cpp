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

bool isCommentLine(const QString& trimmedLine) {
    return trimmedLine.startsWith(QLatin1Char('#')) || trimmedLine.startsWith(QLatin1Char(';'));
}

void printLine(const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
}

void printErrorLine(const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
}
