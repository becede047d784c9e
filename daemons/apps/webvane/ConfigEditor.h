#pragma once
// Writes new values into one daemon's configuration file without disturbing anything else in it:
// comments, annotations, section headers, line order, line ends and every unchanged setting stay
// as they were. A changed setting keeps its key and separator; the value after it is replaced.
//
// The file is replaced atomically (a temporary file in the same folder, synced, renamed over
// it) with its mode and owner kept, after its previous content has been saved the same way as
// path + ".bak" (one generation). Writers of all editors are serialised, so a reader sees the
// old or the new file, never none or a part of one. Any thread.

#include "zel/valdrimo/daemons/ConfigReader.h"

#include <QMap>
#include <QString>

class ConfigEditor {
public:
    ConfigEditor() = default;

    // The new values by address ("section/key", "/key" before any section).
    void setValues(const QMap<QString, QString>& values) { m_values = values; }
    void setValue(const QString& address, const QString& value) { m_values.insert(address, value); }

    // True when the file needed no change (restart left empty), or was rewritten with the same
    // addresses as before (restart filled from the new file's restart block). False on any
    // failure, the file untouched: unreadable, not a regular file, a new value holding a line
    // break, the addresses changed by the edit, or a failed write.
    bool write(const QString& path, zel::valdrimo::daemons::ConfigRestartItem& restart);

    // The content with the new values applied; changed tells whether any line differs.
    QByteArray edit(const QByteArray& content, const QString& path, bool* changed) const;

private:
    QMap<QString, QString> m_values;
};
