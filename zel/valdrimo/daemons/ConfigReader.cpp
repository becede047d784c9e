/*
 * Reads a configuration file into a map keyed "section/key", along with the settings marked for a
 * web form and a restart command block. read() opens the path only as a regular file and without
 * waiting, then hands the bytes to parse(), which walks the lines once. A restart block gathers
 * its @name and @cmd comment lines, a @web marker passes its type and choices on to the next
 * setting, and classify() sorts each line into empty, comment, section, setting or no separator.
 * read() and parse() both begin with clear(), so nothing from an earlier file survives.
 */
#include "zel/valdrimo/daemons/ConfigReader.h"

#include "zel/valdrimo/daemons/Log.h"
#include "zel/valdrimo/daemons/RegularFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace zel::valdrimo::daemons {

namespace {

bool isComment(const QString& line) {
    return line.startsWith('#') || line.startsWith(';');
}

void reportNotRegular(const QString& path) {
    const QString text =
        QStringLiteral("Configuration file %1 is not a regular file; not read").arg(path);
    if (Log::instance) {
        Log::instance->log(text, 0);
    } else {
        std::cerr << text.toLocal8Bit().constData() << std::endl;
    }
}

// The whole content of a regular file. The open never waits (a FIFO without a writer would
// hold the daemon before its event loop, deaf to signals) and anything but a regular file is
// refused with a log line. A missing or unreadable file is no message.
bool readRegularFile(const QString& path, QByteArray* content) {
    const RegularFile opened = openRegularFile(QFile::encodeName(path).constData(), O_RDONLY);
    // Only a failed stat or a file that is not regular gets a message; any other outcome other
    // than Opened returns quietly.
    if (opened.outcome == RegularFile::StatFailed || opened.outcome == RegularFile::NotRegular)
        reportNotRegular(path);
    if (opened.outcome != RegularFile::Opened)
        return false;
    const int fd = opened.fd;
    QFile file;
    // If the open fails, the descriptor is closed here.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    *content = file.readAll();
    // Content read before an error is still stored, but read() then returns false without parsing,
    // so the items stay cleared.
    return file.error() == QFileDevice::NoError;
}

} // namespace

void ConfigReader::clear() {
    m_items.clear();
    m_webItems.clear();
    m_restartCmd.clear();
    m_restartName.clear();
}

bool ConfigReader::read(const QString& path) {
    clear();
    QByteArray content;
    if (!readRegularFile(path, &content))
        return false;
    // The absolute path is stored in each web item as its file.
    parse(content, QFileInfo(path).absoluteFilePath());
    return true;
}

void ConfigReader::parse(const QByteArray& text, const QString& filePath) {
    static const QRegularExpression whiteSpace("\\s");
    static const QRegularExpression webLine("^(#|;)@web");
    static const QRegularExpression restartBegin("^(#|;)@restart command begin$");
    static const QRegularExpression nameLine("^(#|;)@name");
    static const QRegularExpression nameMark("(#|;)@name");
    static const QRegularExpression cmdLine("^(#|;)@cmd");
    static const QRegularExpression cmdMark("(#|;)@cmd");

    clear();

    // Lines end in a line feed; a carriage return before it goes with the trimming.
    const QList<QByteArray> rawLines = text.split('\n');
    const int count = rawLines.size();
    int index = 0;
    auto nextLine = [&](QString& line) {
        if (index >= count)
            return false;
        line = QString::fromUtf8(rawLines[index++]).trimmed();
        return true;
    };

    QString section;
    bool pending = false;
    int pendingType = 0;
    QStringList pendingChoices;

    QString line;
    while (nextLine(line)) {
        // Only lines beginning with '#' continue the block. The first line that does not is held
        // in `line` and falls through to the normal handling below. End of file inside the block
        // ends the parse. Each @cmd line adds its text and a line feed, so "#@cmd run a" adds "run
        // a\n".
        if (restartBegin.match(line).hasMatch()) {
            bool ended = false;
            while (nextLine(line)) {
                if (!line.startsWith('#')) {
                    ended = true;
                    break;
                }
                if (nameLine.match(line).hasMatch()) {
                    m_restartName = QString(line).remove(nameMark).trimmed();
                } else if (cmdLine.match(line).hasMatch()) {
                    m_restartCmd += QString(line).remove(cmdMark).trimmed() + '\n';
                }
            }
            if (!ended)
                break;
        }

        // "#@web selection a b" gives type 1 with choices {a, b}. A type other than selection or
        // fileselection stays 0 and keeps no choices. The marker line is classified as a comment,
        // so the continue skips the reset and the marker carries over to the next setting.
        if (line.size() > 4 && webLine.match(line).hasMatch()) {
            const QStringList parts = line.split(whiteSpace, Qt::SkipEmptyParts);
            pending = true;
            pendingType = 0;
            pendingChoices.clear();
            if (parts.size() > 1) {
                if (parts[1] == QLatin1String("selection"))
                    pendingType = 1;
                else if (parts[1] == QLatin1String("fileselection"))
                    pendingType = 2;
            }
            if (pendingType != 0)
                pendingChoices = parts.mid(2);
        }

        const ConfigLine kind = classify(line);
        // Empty and comment lines keep a pending marker. A section line or a line without a
        // separator clears it, and so does a setting, which also takes it.
        if (kind.kind == ConfigLine::Empty || kind.kind == ConfigLine::Comment)
            continue;

        if (kind.kind == ConfigLine::Section) {
            section = kind.section;
        } else if (kind.kind == ConfigLine::Setting) {
            // A setting before any section is stored as "/key".
            m_items.insert(section + '/' + kind.key, kind.value);
            if (pending) {
                ConfigItem item;
                item.type = pendingType;
                item.file = filePath;
                item.section = section;
                item.key = kind.key;
                item.value = kind.value;
                item.choices = pendingChoices;
                m_webItems.append(item);
            }
        }
        pending = false;
        pendingChoices.clear();
    }
}

// The line is split at the first whitespace or '=', and the value is not trimmed: "port = 80"
// gives key "port", separator ' ' and value "= 80", while "a=b" gives key "a" and value "b". "[]"
// gives an empty section name.
ConfigLine ConfigReader::classify(const QString& line) {
    static const QRegularExpression separator("\\s|=");
    ConfigLine result;
    if (line.isEmpty()) {
        result.kind = ConfigLine::Empty;
    } else if (isComment(line)) {
        result.kind = ConfigLine::Comment;
    } else if (line.startsWith('[') && line.endsWith(']') && line.size() >= 2) {
        result.kind = ConfigLine::Section;
        result.section = line.mid(1, line.size() - 2);
    } else {
        const QRegularExpressionMatch match = separator.match(line);
        if (match.hasMatch()) {
            const int at = match.capturedStart();
            result.kind = ConfigLine::Setting;
            result.key = line.left(at);
            result.separator = line.at(at);
            result.value = line.mid(at + 1);
        } else {
            result.kind = ConfigLine::NoSeparator;
        }
    }
    return result;
}

// The key must be given whole, as "section/key".
QString ConfigReader::value(const QString& key, const QString& defaultValue) const {
    const auto it = m_items.constFind(key);
    return it == m_items.constEnd() ? defaultValue : it.value();
}

// Changes the map in memory only, and a later read() or parse() clears the change.
void ConfigReader::setValue(const QString& key, const QString& value) {
    m_items.insert(key, value);
}

} // namespace zel::valdrimo::daemons
