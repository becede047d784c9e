#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace zel::valdrimo::daemons {

// One setting that a "#@web" annotation marks as editable by the web configuration editor.
struct ConfigItem {
    int type = 0;        // 0 plain input, 1 selection, 2 fileselection
    QString file;        // absolute path of the file that was read
    QString section;     // without brackets
    QString key;         // without its section
    QString value;       // as read
    QStringList choices; // for selection and fileselection; empty for type 0
};

// The restart commands (each ending in a line feed) and the name a file declares for its daemon.
struct ConfigRestartItem {
    QString cmd;
    QString name;
};

// One line of the format, classified on its trimmed form. A setting is split at its first
// separator (the first white-space character or "="): key before it, value all after it, nothing
// trimmed, so "key = v" has the value "= v".
struct ConfigLine {
    enum Kind { Empty, Comment, Section, Setting, NoSeparator };
    Kind kind = Empty;
    QString section; // Section: the text between the brackets
    QString key;     // Setting
    QChar separator; // Setting: the character that split it
    QString value;   // Setting
};

// Reader of the configuration file format: "[section]" headers, "key value" or "key=value"
// settings addressed as "section/key", "#" and ";" comment lines, "#@web" annotations and the
// "#@restart command begin" block with its "#@name" and "#@cmd" lines.
class ConfigReader {
public:
    ConfigReader() = default;

    // Clears everything, then reads the file; false (and empty) when it cannot be opened or is
    // not a regular file. Never waits on the file (a FIFO, a device): such a file is refused
    // with a line at level 0 through the process logger (standard error without one).
    bool read(const QString& path);
    // Classifies one line that is already trimmed, as parse() does; writers of the format
    // (the web configuration editor) use it so that what they write reads back the same.
    static ConfigLine classify(const QString& trimmedLine);

    // Clears everything, then parses text as the content of the file at filePath (used by read).
    void parse(const QByteArray& text, const QString& filePath);

    const QMap<QString, QString>& items() const { return m_items; }
    const QList<ConfigItem>& webItems() const { return m_webItems; }
    const QString& restartCmd() const { return m_restartCmd; }
    const QString& restartName() const { return m_restartName; }

    // The value stored under "section/key", or defaultValue when there is none.
    QString value(const QString& key, const QString& defaultValue = QString()) const;
    // Sets or adds a value in memory only.
    void setValue(const QString& key, const QString& value);

private:
    void clear();

    QMap<QString, QString> m_items;
    QList<ConfigItem> m_webItems;
    QString m_restartCmd;
    QString m_restartName;
};

} // namespace zel::valdrimo::daemons
