#pragma once

#include <QList>
#include <QString>
#include <QVariant>

// One setting that carries a web annotation, as the configuration editor of the web interface
// sees it.
struct ConfigItem {
    enum Type { Plain = 0, Ip = 1, Float = 2, Int = 3, Selection = 4, Bool = 5 };

    int type = Plain;
    QString file;           // absolute path of the file the setting was read from
    QString section;        // section without brackets
    QString key;            // key without its section
    QVariant value;         // typed by the annotation
    QList<QVariant> values; // limits of a float, choices of a selection
};
