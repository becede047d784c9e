/*
 * Reads busprobe's command line. scanOptions strips the dash options it knows from the words, and
 * dispatch turns the remaining words into a Run with a mode and its arguments. serverAddressUsable
 * checks the port of a server address, and listTopics filters bus topic names for the list
 * command. usageText supplies the help text.
 */
#include "CommandLine.h"

#include "Text.h"

#include <QRegularExpression>
#include <QSet>

namespace busprobe {

// Options may stand anywhere among the words. Each one recognised is removed and the rest keep
// their order. A repeated option overwrites the earlier one, and a -timeout= value that is not a
// number gives 0.
Options scanOptions(QStringList args) {
    Options o;
    const QString serverOpt = QStringLiteral("-server=");
    const QString timeoutOpt = QStringLiteral("-timeout=");
    int i = 0;
    while (i < args.size()) {
        const QString& w = args.at(i);
        bool taken = true;
        if (w == QLatin1String("-v"))
            o.verbosity = 1;
        else if (w == QLatin1String("-vv"))
            o.verbosity = 2;
        else if (w == QLatin1String("-vvv"))
            o.verbosity = 3;
        else if (w.startsWith(serverOpt))
            o.server = QString(w).remove(serverOpt);
        else if (w == QLatin1String("-disableLIPC"))
            o.disableLocalIpc = true;
        else if (w.startsWith(timeoutOpt))
            o.timeoutMs = QString(w).remove(timeoutOpt).toInt(nullptr, 10);
        else if (w == QLatin1String("-jsnewline"))
            o.jsnewline = true;
        else
            taken = false;
        // i moves on only past words that stay, because removeAt shifts the next word into
        // position i.
        if (taken)
            args.removeAt(i);
        else
            ++i;
    }
    o.words = args;
    return o;
}

bool serverAddressUsable(const QString& address) {
    // The forms the bus client reads: "host:port", "[v6]:port", or a host alone.
    const QString text = address.trimmed();
    QString portText;
    if (text.startsWith(QLatin1Char('['))) {
        const int end = text.indexOf(QLatin1Char(']'));
        // A missing closing bracket, or nothing after it, counts as usable because there is no
        // port to check.
        if (end < 0 || end + 1 == text.size())
            return true;
        portText = text.mid(end + 1);
        if (portText.startsWith(QLatin1Char(':')))
            portText.remove(0, 1);
    } else if (text.count(QLatin1Char(':')) == 1) {
        portText = text.mid(text.indexOf(QLatin1Char(':')) + 1);
    } else {
        return true;
    }
    bool ok = false;
    const uint port = portText.toUInt(&ok, 10);
    // A port text that is empty or not a number fails, as does 0: "[::1]:0" and "[::1]x" are both
    // refused.
    return ok && port >= 1 && port <= 65535;
}

Run dispatch(const QStringList& words) {
    // Too few words leave r as it was default-constructed. echo needs a topic, pub needs a topic
    // and a frequency, and list takes a pattern only when exactly one word follows it.
    Run r;
    if (words.isEmpty())
        return r;
    const QString& cmd = words.first();
    if (cmd == QLatin1String("help")) {
        r.mode = Mode::Help;
    } else if (cmd == QLatin1String("echo")) {
        if (words.size() >= 2) {
            r.mode = Mode::Echo;
            r.topic = words.at(1);
            if (words.size() >= 3)
                r.countWord = words.at(2);
        }
    } else if (cmd == QLatin1String("pub")) {
        if (words.size() >= 3) {
            r.mode = Mode::Pub;
            r.pubWords = words.mid(1);
        }
    } else if (cmd == QLatin1String("list")) {
        r.mode = Mode::List;
        if (words.size() == 2)
            r.pattern = words.at(1);
    }
    return r;
}

QString usageText() {
    return QStringLiteral("busprobe version 2.0.9 Build 20190527\n"
                          "busprobe [-v|-vv|-vvv] [-server=address][-disableLIPC] "
                          "[-timeout = ms][OPTIONS]\n"
                          "options:\n"
                          "echo topic [count]   : print messages to screen count times\n"
                          "pub topic freq data  : publish data to topic at freq in Hz\n"
                          "list [regexp]        : print information about active topics\n"
                          "-jsnewline           : replace \\\\r\\\\n in json messages with \\n\n");
}

// A name is listed only when name_info is also present, and the set removes duplicates. The
// pattern is wrapped as .*pattern.* and anchored, so it matches anywhere in the short name. An
// invalid pattern lists nothing and an empty one lists every name.
QStringList listTopics(const QStringList& allTopics, const QString& pattern) {
    const QSet<QString> names(allTopics.begin(), allTopics.end());
    const QRegularExpression re(
        QRegularExpression::anchoredPattern(fill(QStringLiteral(".*%1.*"), {pattern})));
    const QString prefix = QStringLiteral("zel_valdrimo_rpc_");
    QStringList kept;
    for (const QString& name : names) {
        if (!names.contains(name + QStringLiteral("_info")))
            continue;
        const QString shortName = QString(name).remove(prefix);
        if (!pattern.isEmpty() && (!re.isValid() || !re.match(shortName).hasMatch()))
            continue;
        kept << shortName;
    }
    kept.sort(Qt::CaseSensitive);
    return kept;
}

} // namespace busprobe
