/*
 * Keeps one process-wide Config, made by init(), that reads its file through the ConfigReader it
 * owns and passes every lookup and in-memory change on to that reader.
 */
#include "zel/valdrimo/daemons/Config.h"

#include "zel/valdrimo/daemons/ConfigReader.h"

namespace zel::valdrimo::daemons {

Config* Config::s_instance = nullptr;

Config::Config(const QString& path) : m_reader(new ConfigReader) {
    m_reader->read(path);
}

Config::~Config() {
    delete m_reader;
}

// Calling init again deletes the earlier instance, so a pointer singleton() returned before it no
// longer points at a live object.
void Config::init(const QString& path) {
    delete s_instance;
    s_instance = new Config(path);
}

// Null before init() and after done().
Config* Config::singleton() {
    return s_instance;
}

void Config::done() {
    delete s_instance;
    s_instance = nullptr;
}

QString Config::value(const QString& key, const QString& defaultValue) const {
    return m_reader->value(key, defaultValue);
}

void Config::setValue(const QString& key, const QString& value) {
    m_reader->setValue(key, value);
}

QStringList Config::keys() const {
    return m_reader->items().keys();
}

} // namespace zel::valdrimo::daemons
