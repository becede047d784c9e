#pragma once

#include <QString>
#include <QStringList>

namespace zel::valdrimo::daemons {

class ConfigReader;

// The process's configuration, read once from its file; a missing file gives an empty one.
class Config {
public:
    static void init(const QString& path);
    static Config* singleton();
    static void done();

    // The value under "section/key", or defaultValue when absent.
    QString value(const QString& key, const QString& defaultValue = QString()) const;
    // Sets or adds a value in memory; the file is not written.
    void setValue(const QString& key, const QString& value);
    // All addresses, sorted.
    QStringList keys() const;

private:
    explicit Config(const QString& path);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    ConfigReader* m_reader;
    static Config* s_instance;
};

} // namespace zel::valdrimo::daemons
