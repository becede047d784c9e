/*
 * Parses configuration text into three results: a map from section, "/" and key to the raw value;
 * a list of settings preceded by a "#@web" annotation; and the name and command lines of the
 * restart block. read() first clears, then opens the path while following links and passes the
 * bytes to parse(). parse() resets every result and walks the lines once. It tracks the current
 * section and holds at most one pending annotation, which the next setting line consumes.
 */
#include "ConfigReader.h"

#include "RegularFile.h"
#include "TextLines.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <optional>

namespace {

const QRegularExpression& separatorPattern() {
    // A blank or an equals sign ends the key. Example: "port 8080" and "port=8080" both give the
    // key "port" and the value "8080".
    static const QRegularExpression pattern(QStringLiteral("\\s|="));
    return pattern;
}

// Builds the pending item of a "#@web <type> <parameters...>" line.
ConfigItem webAnnotation(const QString& line) {
    // parts[0] is the marker word, parts[1] the type word, and the remaining words are the type's
    // parameters.
    const QStringList parts =
        line.split(QRegularExpression(QStringLiteral("\\s")), Qt::SkipEmptyParts);
    const QString word = parts.value(1);
    ConfigItem item;
    if (word == QLatin1String("ip")) {
        item.type = ConfigItem::Ip;
    } else if (word == QLatin1String("float")) {
        item.type = ConfigItem::Float;
        // Only exactly three parameters are read, and a word that is not a number becomes 0. Any
        // other count gives the values 0, 1 and 0.1.
        if (parts.size() == 5) {
            for (int i = 2; i < 5; ++i)
                item.values.append(parts.at(i).toFloat());
        } else {
            item.values = {0, 1, 0.1};
        }
    } else if (word == QLatin1String("int")) {
        item.type = ConfigItem::Int;
    } else if (word == QLatin1String("selection")) {
        item.type = ConfigItem::Selection;
        for (int i = 2; i < parts.size(); ++i)
            item.values.append(parts.at(i));
    } else if (word == QLatin1String("fileselection")) {
        item.type = ConfigItem::Selection;
        if (parts.size() > 2) {
            // parts[2] names the directory and the remaining words are name filters. The file
            // names come unsorted, and a missing directory gives no choices.
            const QDir dir(parts.at(2));
            const QStringList names = dir.entryList(parts.mid(3), QDir::Files, QDir::Unsorted);
            for (const QString& name : names)
                item.values.append(name);
        }
    } else if (word == QLatin1String("bool")) {
        item.type = ConfigItem::Bool;
    }
    // An unknown or missing type word still returns a Plain item, which stays pending like any
    // other.
    return item;
}

QVariant typedValue(int type, const QString& value) {
    switch (type) {
    case ConfigItem::Int:
        return value.toInt();
    case ConfigItem::Bool:
        // Only an integer above zero counts as true, so "true" or "yes" give false.
        return value.toInt() > 0;
    case ConfigItem::Float:
        return value.toFloat();
    default:
        return value;
    }
}

} // namespace

int settingSeparator(const QString& trimmedLine) {
    return trimmedLine.indexOf(separatorPattern());
}

bool ConfigReader::read(const QString& fileName) {
    // The results are cleared before opening, so a failed read leaves the reader empty rather than
    // holding an earlier file.
    parse(QByteArray(), QString());
    RegularFile file(fileName, RegularFile::FollowLinks);
    QByteArray contents;
    if (!file.isOpen() || !file.readAll(&contents))
        return false;
    parse(contents, QFileInfo(fileName).absoluteFilePath());
    return true;
}

void ConfigReader::parse(const QByteArray& contents, const QString& absolutePath) {
    items_.clear();
    webItems_.clear();
    restartCommand_.clear();
    restartName_.clear();
    const QList<TextLine> lines = splitLines(contents);

    // Markers accept "#" or ";", but the block continues only over lines that begin with "#".
    static const QRegularExpression restartBegin(QStringLiteral("^(#|;)@restart command begin$"));
    static const QRegularExpression restartName(QStringLiteral("^(#|;)@name"));
    static const QRegularExpression restartCommand(QStringLiteral("^(#|;)@cmd"));
    static const QRegularExpression webMarker(QStringLiteral("^(#|;)@web"));

    QString section;
    std::optional<ConfigItem> pending;
    for (int i = 0; i < lines.size(); ++i) {
        QString line = textOf(lines.at(i).text).trimmed();

        if (restartBegin.match(line).hasMatch()) {
            // The block runs over the following "#" lines; the first other line ends it and is
            // then read as usual.
            bool ended = false;
            // Leaves i on the line that ends the block, so the code below handles that line in the
            // same pass.
            while (++i < lines.size()) {
                line = textOf(lines.at(i).text).trimmed();
                if (!line.startsWith(QLatin1Char('#'))) {
                    ended = true;
                    break;
                }
                if (restartName.match(line).hasMatch()) {
                    restartName_ = QString(line)
                                       .remove(QRegularExpression(QStringLiteral("(#|;)@name")))
                                       .trimmed();
                } else if (restartCommand.match(line).hasMatch()) {
                    restartCommand_ += QString(line)
                                           .remove(QRegularExpression(QStringLiteral("(#|;)@cmd")))
                                           .trimmed() +
                                       QLatin1Char('\n');
                }
            }
            // A file that ends inside the block has no lines left to read.
            if (!ended)
                break;
        }

        // The annotation is taken before the comment test, because the annotation line is itself a
        // comment. A newer annotation replaces one that is still pending.
        if (line.size() > 4 && webMarker.match(line).hasMatch())
            pending = webAnnotation(line);

        if (line.isEmpty() || isCommentLine(line))
            continue;

        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = line.mid(1, line.size() - 2);
            // An annotation cannot carry across a section header. Only blank and comment lines may
            // stand between it and its setting.
            pending.reset();
            continue;
        }

        const int separator = settingSeparator(line);
        if (separator < 0) {
            pending.reset();
            continue;
        }
        const QString key = line.left(separator);
        const QString value = line.mid(separator + 1);
        // A repeated address keeps the last value in items_, while webItems_ may list each
        // annotated occurrence.
        items_.insert(section + QLatin1Char('/') + key, value);
        if (verbosity_ >= 1)
            printLine(section + QLatin1Char('/') + key + QLatin1String(" : ") + value);

        if (pending) {
            pending->file = absolutePath;
            pending->section = section;
            pending->key = key;
            pending->value = typedValue(pending->type, value);
            if (verbosity_ >= 2)
                printLine(QLatin1String("webItemFound ") + key);
            webItems_.append(*pending);
            pending.reset();
        }
    }
}
