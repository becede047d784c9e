/*
 * Builds the service tree and status JSON and runs the start, stop, enable and disable actions
 * through the site scripts, each via runProgram with a 500 ms limit. The listing script gives a
 * group's members and the state script gives unit rows, parsed by parseServiceState. The tree
 * joins both and reads the activation from whether the unit file in the unit folder is a symlink.
 * A name from a request reaches a switch script or systemctl only after isKnownService accepts it,
 * which reruns the listing script for every group and sometimes the state script.
 */
#include "ServiceHandler.h"

#include "AdminUtil.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace {
constexpr int kScriptTimeoutMs = 500;

// The group name passed to the listing script, and the name the tree shows for it.
struct Group {
    const char* list;
    const char* shown;
};
constexpr Group kGroups[] = {{"valdrimo-daemons", "valdrimo-daemons"},
                             {"valdrimo-smartsoft-master", "smartsoft-master"},
                             {"valdrimo-smartsoft-slave", "smartsoft-slave"}};

// Splits on '\n' and drops a trailing '\r', so CRLF output gives the same lines; empty lines are
// left out.
QStringList nonEmptyLines(const QByteArray& text) {
    QStringList lines;
    for (const QByteArray& line : text.split('\n')) {
        const QString value = QString::fromLocal8Bit(line.endsWith('\r') ? line.chopped(1) : line);
        if (!value.isEmpty())
            lines.append(value);
    }
    return lines;
}

// Whether name is a service the scripts know: listed in a group, or an instance of a listed
// template that the state script reports.
bool isKnownService(const ServiceScripts& scripts, const QString& name) {
    if (!isUnitName(name))
        return false;
    QStringList listed;
    for (const Group& group : kGroups)
        listed += serviceList(scripts, QLatin1String(group.list));
    if (listed.contains(name))
        return true;
    // For "x@a", the template "x@" must be listed, and the state script must also report "x@a".
    // The state ids carry no ".service", so the name is compared without it.
    const int at = name.indexOf(QLatin1Char('@'));
    if (at < 0 || !listed.contains(name.left(at + 1)))
        return false;
    return getServiceState(scripts).contains(name);
}

bool switchService(const QString& program, const char* word, const ServiceScripts& scripts,
                   const QByteArray& body, QByteArray& out) {
    // The body is read as Latin-1 up to its first NUL byte.
    const QString name =
        QString::fromLatin1(body.constData(), int(qstrnlen(body.constData(), uint(body.size()))));
    if (!isKnownService(scripts, name)) {
        limitedLog("Error: not a listed service:", 0, "Error: %1 is not a listed service", name);
        return false;
    }
    // For example, a body "foo" with "start" runs the script with the arguments "foo" and "start".
    // On a timeout, out is left untouched and false is returned.
    const ProgramRun run = runProgram(program, {name, QLatin1String(word)}, kScriptTimeoutMs);
    if (!run.finished)
        return false;
    out = run.out;
    return true;
}
} // namespace

QMap<QString, ServiceState> parseServiceState(const QByteArray& output) {
    static const QRegularExpression space(QStringLiteral("\\s+"));
    QMap<QString, ServiceState> states;
    for (const QByteArray& raw : output.split('\n')) {
        // For "  a.service loaded active running Foo daemon", the leading blank yields an empty
        // first part, which is dropped. The row then gives id "a", load "loaded", active "active",
        // sub "running" and description "Foo".
        QStringList parts = QString::fromLocal8Bit(raw).split(space);
        if (!parts.isEmpty() && !parts.first().contains(QLatin1String(".service")))
            parts.removeFirst();
        // Headings, blank lines and short rows have fewer than five parts and are skipped. A later
        // row with the same id replaces the earlier one.
        if (parts.size() < 5)
            continue;
        ServiceState state;
        state.id = QString(parts[0]).remove(QStringLiteral(".service"));
        state.load = parts[1];
        state.active = parts[2];
        state.sub = parts[3];
        state.description = parts[4];
        states.insert(state.id, state);
    }
    return states;
}

QMap<QString, ServiceState> getServiceState(const ServiceScripts& scripts) {
    const ProgramRun run = runProgram(scripts.state, {}, kScriptTimeoutMs);
    // A script that times out yields an empty map, so every service shows an empty state and no
    // template instance is admitted.
    return run.finished ? parseServiceState(run.out) : QMap<QString, ServiceState>();
}

QStringList serviceList(const ServiceScripts& scripts, const QString& group) {
    const ProgramRun run = runProgram(scripts.list, {group}, kScriptTimeoutMs);
    return run.finished ? nonEmptyLines(run.out) : QStringList();
}

QJsonObject serviceStateObject(const ServiceScripts& scripts, const QString& name,
                               const QMap<QString, ServiceState>& states, int& id) {
    const ServiceState state = states.value(name);
    QJsonObject object{{QStringLiteral("name"), name},
                       {QStringLiteral("id"), id++},
                       {QStringLiteral("load"), state.load},
                       {QStringLiteral("active"), state.active},
                       {QStringLiteral("sub"), state.sub}};
    const int at = name.indexOf(QLatin1Char('@'));
    // Only plain names and templates ending in '@' get an activation field; instances such as
    // "x@a" get none. symLinkTarget is empty unless the unit file is a symlink, so a symlinked
    // unit file gives "false".
    if (at < 0 || at == name.size() - 1) {
        const bool masked = !QFile::symLinkTarget(scripts.unitFolder + QLatin1Char('/') + name +
                                                  QStringLiteral(".service"))
                                 .isEmpty();
        object.insert(QStringLiteral("activation"),
                      masked ? QStringLiteral("false") : QStringLiteral("true"));
    }
    return object;
}

QByteArray createServiceData(const ServiceScripts& scripts) {
    // The state script runs once, and its map serves every group and instance.
    const QMap<QString, ServiceState> states = getServiceState(scripts);
    QJsonArray tree;
    int id = 1;
    for (const Group& group : kGroups) {
        const QString listName = QLatin1String(group.list);
        const QStringList names = serviceList(scripts, listName);
        // A group whose listing is empty, or whose script timed out, is left out of the tree
        // entirely.
        if (names.isEmpty())
            continue;
        QJsonArray children;
        for (const QString& name : names) {
            children.append(serviceStateObject(scripts, name, states, id));
            // In the daemons group, a template "x@" is followed by every state entry whose id
            // starts with "x@", in id order.
            if (listName == QLatin1String("valdrimo-daemons") && name.endsWith(QLatin1Char('@'))) {
                for (auto it = states.constBegin(); it != states.constEnd(); ++it) {
                    if (it.key().startsWith(name))
                        children.append(serviceStateObject(scripts, it.key(), states, id));
                }
            }
        }
        tree.append(QJsonObject{{QStringLiteral("name"), QLatin1String(group.shown)},
                                {QStringLiteral("_children"), children}});
    }
    return QJsonDocument(tree).toJson();
}

QByteArray createServiceStatusData(const ServiceScripts& scripts, const QString& name) {
    limitedLog("createServiceStatusData", 2, "createServiceStatusData %1", name);
    if (!isKnownService(scripts, name)) {
        limitedLog("Error: not a listed service:", 0, "Error: %1 is not a listed service", name);
        return QByteArray();
    }
    const ProgramRun run =
        runProgram(scripts.systemctl, {QStringLiteral("status"), QStringLiteral("--"), name},
                   kScriptTimeoutMs);
    QJsonArray lines;
    // A run that does not finish gives its standard error lines instead. A run that finishes gives
    // its standard output whatever its exit code.
    for (const QString& line : nonEmptyLines(run.finished ? run.out : run.err))
        lines.append(QJsonObject{{QStringLiteral("text"), line}});
    return QJsonDocument(lines).toJson();
}

// The four actions differ only in the script they run and the word passed after the name.
bool startService(const ServiceScripts& scripts, const QByteArray& body, QByteArray& out) {
    return switchService(scripts.startStop, "start", scripts, body, out);
}

bool stopService(const ServiceScripts& scripts, const QByteArray& body, QByteArray& out) {
    return switchService(scripts.startStop, "stop", scripts, body, out);
}

bool activateService(const ServiceScripts& scripts, const QByteArray& body, QByteArray& out) {
    return switchService(scripts.enable, "enable", scripts, body, out);
}

bool deactivateService(const ServiceScripts& scripts, const QByteArray& body, QByteArray& out) {
    return switchService(scripts.enable, "disable", scripts, body, out);
}
