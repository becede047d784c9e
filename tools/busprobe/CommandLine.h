// busprobe's command line: option scan, choice of the run mode, usage text and topic listing.
#pragma once

#include <QString>
#include <QStringList>

namespace busprobe {

struct Options {
    int verbosity = 0;
    QString server;
    bool disableLocalIpc = false;
    int timeoutMs = 0; // run time limit, 0 or less: none
    bool jsnewline = false;
    QStringList words; // command words, options taken out, in their order
};

// Takes the recognised options out of `args` (the arguments without the program path).
Options scanOptions(QStringList args);

enum class Mode { Usage, Help, List, Echo, Pub };

struct Run {
    Mode mode = Mode::Usage;
    QString topic;        // echo
    QString countWord;    // echo, empty when none was given
    QStringList pubWords; // pub: every word behind "pub"
    QString pattern;      // list
};

// False when the -server= address names a port that is no number from 1 to 65535 (the bus
// client would quietly take its default port instead). An address without a port is usable.
bool serverAddressUsable(const QString& address);

// Chooses the run mode from the command words.
Run dispatch(const QStringList& words);

// The seven lines of the usage text, each ended by a line break.
QString usageText();

// The listing of `list`: the names of `allTopics` that have an "_info" companion, without the
// library prefix, filtered by `pattern` (empty: all), sorted.
QStringList listTopics(const QStringList& allTopics, const QString& pattern);

} // namespace busprobe
