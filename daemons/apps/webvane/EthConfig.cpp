/*
 * Two jobs are handled together here: running a configure program one run at a time, and building
 * and parsing the JSON form for three Ethernet addresses (eth0, eth0:1, eth0:2). On the read side,
 * readEthConfig() parses a keyfile's [ipv4] section into a map indexed 0 to 2, and
 * createEthConfigData() turns that map into the form. On the write side, ethArguments() validates
 * a posted form through parseEthConfig() and flattens it into 13 positional arguments.
 * writeEthConfig() then hands those to ConfigureRunner::start(), which posts an event so the
 * program launches on the runner's own thread. The output of the last run is kept under a mutex,
 * and configResult() reads it from request threads.
 */
#include "EthConfig.h"

#include "AdminUtil.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QTextStream>

// The limit timer is single-shot, so each launch arms it once and a run that outlasts it is
// stopped by stopOverdue().
ConfigureRunner::ConfigureRunner(const QString& program, int limitMs, QObject* parent)
    : QObject(parent), m_program(program), m_limitMs(limitMs) {
    m_limit.setSingleShot(true);
    connect(&m_limit, &QTimer::timeout, this, &ConfigureRunner::stopOverdue);
}

ConfigureRunner::~ConfigureRunner() {
    // The process objects are children: deleting them kills a script that still runs; its
    // descendants go with its group.
    if (m_current) {
        // Disconnecting first keeps any signal from the process being killed away from this object
        // while it is being destroyed.
        m_current->disconnect(this);
        m_current->killGroup();
    }
}

// Posting the arguments instead of launching directly lets start() be called from any thread: the
// process and the timer are then created and started only on the thread the runner lives in.
void ConfigureRunner::start(const QStringList& arguments) {
    QCoreApplication::postEvent(this, new StartEvent(arguments));
}

QByteArray ConfigureRunner::output() const {
    QMutexLocker lock(&m_mutex);
    return m_output;
}

void ConfigureRunner::customEvent(QEvent* event) {
    // Any event of type QEvent::User is taken to be a StartEvent.
    if (event->type() == QEvent::User)
        start_i(static_cast<StartEvent*>(event)->arguments);
}

void ConfigureRunner::start_i(const QStringList& arguments) {
    // While a run is on, only the latest arguments are kept. For example, three starts during one
    // run launch the first at once and the third after it ends, and the second is dropped.
    if (m_current) {
        m_next = arguments;
        m_waiting = true;
        return;
    }
    launch(arguments);
}

void ConfigureRunner::launch(const QStringList& arguments) {
    m_current = new GroupProcess(this);
    // The overdue flag is cleared for each run so that a stop of an earlier run does not mark this
    // one.
    m_overdue = false;
    connect(m_current, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &ConfigureRunner::on_process_finished);
    connect(m_current, &QProcess::errorOccurred, this, &ConfigureRunner::on_process_error);
    adminLog(QStringLiteral("configure: %1").arg(m_program), 2);
    m_current->setProgram(m_program);
    m_current->setArguments(arguments);
    // Opened read-only: only the program's output is read, and nothing is written to it.
    m_current->start(QIODevice::ReadOnly);
    m_limit.start(m_limitMs);
}

void ConfigureRunner::stopOverdue() {
    if (!m_current)
        return;
    adminLog(QStringLiteral("Error: %1 did not end within %2 ms and was stopped")
                 .arg(m_program)
                 .arg(m_limitMs),
             0);
    m_overdue = true;
    // The group is killed as well as the process so its descendants stop too; m_overdue makes
    // endRun() add the note about the stop to the output.
    m_current->killGroup();
    m_current->kill();
}

void ConfigureRunner::on_process_finished(int, QProcess::ExitStatus) {
    endRun(qobject_cast<QProcess*>(sender()));
}

void ConfigureRunner::on_process_error(QProcess::ProcessError error) {
    auto* process = qobject_cast<QProcess*>(sender());
    // A crash or a failed read is followed by the finished signal (or the process goes on).
    if (error == QProcess::FailedToStart || (process && process->state() == QProcess::NotRunning))
        endRun(process);
}

void ConfigureRunner::endRun(QProcess* process) {
    // After the first endRun() for a process, m_current is null, so a second signal from the same
    // process (error then finished) is ignored, as is any signal from a process that is no longer
    // the current one.
    if (!process || process != m_current)
        return;
    m_limit.stop();
    // Only standard output is kept; standard error is not read.
    QByteArray output = process->readAllStandardOutput();
    if (m_overdue) {
        // The note starts on a line of its own. The limit is shown in seconds: a limit of 2500 ms
        // reads "2.5 s".
        if (!output.isEmpty() && !output.endsWith('\n'))
            output += '\n';
        output += QStringLiteral("Error: %1 did not end within %2 s and was stopped\n")
                      .arg(m_program)
                      .arg(m_limitMs / 1000.0)
                      .toUtf8();
    }
    {
        // The lock is needed because output() is read from other threads.
        QMutexLocker lock(&m_mutex);
        m_output = output;
    }
    process->disconnect(this);
    // Deleted later, not at once, because this runs inside one of the process's own signals.
    process->deleteLater();
    m_current = nullptr;
    emit runEnded();
    // The waiting arguments launch only after runEnded, so each run's output is published before
    // the next run replaces it.
    if (m_waiting) {
        m_waiting = false;
        launch(m_next);
    }
}

namespace {
// These are indexed the same way as the map in readEthConfig() and the loop in
// createEthConfigData().
const char* const kEthNames[] = {"eth0", "eth0:1", "eth0:2"};

QJsonObject child(int id, const QString& name, const QString& value, const QString& type) {
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("value"), value},
                       {QStringLiteral("type"), type}};
}

QJsonArray prefixChoices() {
    QJsonArray params;
    // Gives the prefix lengths 0 to 32 inclusive, 33 choices in all.
    for (int i = 0; i <= 32; ++i)
        params.append(QString::number(i));
    return params;
}

bool isOptionalAddress(const QString& text) {
    return text.isEmpty() || isIPv4Address(text);
}
} // namespace

bool isDnsList(const QString& text) {
    const QStringList parts = text.split(QLatin1Char(';'));
    for (int i = 0; i < parts.size(); ++i) {
        const QString part = parts[i].trimmed();
        if (part.isEmpty() ? (i != parts.size() - 1 && i != 0) : !isIPv4Address(part))
            return false;
    }
    return !hasControlChars(text);
}

void splitAddressLine(const QString& text, QString* address, QString* prefix, QString* gateway) {
    const int slash = text.indexOf(QLatin1Char('/'));
    *address = slash < 0 ? text : text.left(slash);
    const QString rest = slash < 0 ? QString() : text.mid(slash + 1);
    const int comma = rest.indexOf(QLatin1Char(','));
    *prefix = comma < 0 ? rest : rest.left(comma);
    *gateway = comma < 0 ? QStringLiteral("0.0.0.0") : rest.mid(comma + 1);
}

QMap<int, EthConfig> readEthConfig(const QString& keyfile) {
    QMap<int, EthConfig> map;
    // Entry 0 (eth0) is always present and enabled, even when the keyfile is missing or
    // unreadable; in that case it is the only entry.
    map[0].enabled = true;
    QFile file(keyfile);
    if (keyfile.isEmpty() || !file.open(QIODevice::ReadOnly))
        return map;
    QTextStream stream(&file);
    QString line;
    bool inside = false;
    while (stream.readLineInto(&line)) {
        if (line == QLatin1String("[ipv4]")) {
            inside = true;
            continue;
        }
        // Only lines inside the [ipv4] section count; any other section header ends it. Lines must
        // match exactly, with no surrounding spaces.
        if (!inside || line.startsWith(QLatin1Char('['))) {
            inside = false;
            continue;
        }
        if (line == QLatin1String("method=auto")) {
            map[0].method = QStringLiteral("auto");
        } else if (line == QLatin1String("method=manual")) {
            map[0].method = QStringLiteral("manual");
        } else if (line.startsWith(QLatin1String("dns="))) {
            map[0].dns = QString(line).remove(QStringLiteral("dns="));
        } else if (line.startsWith(QLatin1String("address"))) {
            QString rest = QString(line).remove(QStringLiteral("address"));
            const int n = rest.isEmpty() ? 0 : rest.at(0).digitValue();
            rest = rest.mid(2);
            if (n < 1 || n > 3)
                continue;
            EthConfig& config = map[n - 1];
            config.enabled = true;
            splitAddressLine(rest, &config.address, &config.netmask, &config.gateway);
        }
    }
    return map;
}

QByteArray createEthConfigData(const QString& keyfile) {
    const QMap<int, EthConfig> map = readEthConfig(keyfile);
    QJsonArray form;
    int id = 1;
    // The ids run on across the interfaces: eth0 takes 1 to 6 (its method at 2, dns at 3, address
    // at 4), eth0:1 takes 7 to 11 and eth0:2 takes 12 to 16. Missing map entries come out as
    // default EthConfig values.
    for (int index = 0; index < 3; ++index) {
        const EthConfig config = map.value(index);
        const QString tag = QStringLiteral("eth%1_enabled").arg(index);
        QJsonObject iface{{QStringLiteral("id"), id},
                          {QStringLiteral("name"), QLatin1String(kEthNames[index])}};
        QJsonArray children;
        if (index == 0) {
            // Any stored method other than "auto" is shown as "manual".
            QJsonObject method =
                child(id + 1, QStringLiteral("method"),
                      config.method == QLatin1String("auto") ? QStringLiteral("auto")
                                                             : QStringLiteral("manual"),
                      QStringLiteral("select"));
            method.insert(QStringLiteral("params"),
                          QJsonArray{QStringLiteral("auto"), QStringLiteral("manual")});
            children.append(method);
            children.append(
                child(id + 2, QStringLiteral("dns"), config.dns, QStringLiteral("input")));
            id += 3;
        } else {
            QJsonObject enable =
                child(id + 1, QStringLiteral("enable"),
                      config.enabled ? QStringLiteral("true") : QStringLiteral("false"),
                      QStringLiteral("select"));
            // The enable select carries both tag values, and each address field carries the
            // enabled one, which ties an interface's fields to its switch.
            enable.insert(QStringLiteral("tag"),
                          QStringLiteral("eth%1_enabled,eth%1_disabled").arg(index));
            enable.insert(QStringLiteral("params"),
                          QJsonArray{QStringLiteral("true"), QStringLiteral("false")});
            children.append(enable);
            id += 2;
        }
        QJsonObject address =
            child(id, QStringLiteral("address"), config.address, QStringLiteral("input"));
        address.insert(QStringLiteral("tag"), tag);
        QJsonObject netmask =
            child(id + 1, QStringLiteral("netmask"),
                  config.netmask.isEmpty() ? QStringLiteral("24") : config.netmask,
                  QStringLiteral("select"));
        netmask.insert(QStringLiteral("tag"), tag);
        netmask.insert(QStringLiteral("params"), prefixChoices());
        QJsonObject gateway =
            child(id + 2, QStringLiteral("gateway"),
                  config.gateway.isEmpty() ? QStringLiteral("0.0.0.0") : config.gateway,
                  QStringLiteral("input"));
        gateway.insert(QStringLiteral("tag"), tag);
        children.append(address);
        children.append(netmask);
        children.append(gateway);
        id += 3;
        iface.insert(QStringLiteral("_children"), children);
        form.append(iface);
    }
    return QJsonDocument(form).toJson();
}

QByteArray networkInfo(const QString& nmcli, const QStringList& args, const QString& connection) {
    const ProgramRun run = runProgram(nmcli, args, 500);
    QJsonArray lines;
    // Standard output is shown when the program finished, and standard error otherwise; each
    // non-empty line becomes one {"text": line} object.
    for (const QByteArray& raw : (run.finished ? run.out : run.err).split('\n')) {
        const QString line = QString::fromLocal8Bit(raw);
        if (!line.isEmpty())
            lines.append(QJsonObject{{QStringLiteral("text"), line}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("connection"), connection},
                                     {QStringLiteral("message"), lines}})
        .toJson();
}

QByteArray createEthInfoData(const QString& nmcli) {
    return networkInfo(nmcli,
                       {QStringLiteral("device"), QStringLiteral("show"), QStringLiteral("eth0")},
                       QStringLiteral("eth0"));
}

QByteArray configResult(const ConfigureRunner* runner) {
    const QByteArray output = runner ? runner->output() : QByteArray();
    // The text is cut at the first NUL byte in the output. Without a runner, the message is empty.
    const QString text = QString::fromUtf8(output.constData(),
                                           int(qstrnlen(output.constData(), uint(output.size()))));
    return QJsonDocument(QJsonObject{{QStringLiteral("message"), text}}).toJson();
}

QByteArray getEthConfigResult() {
    return configResult(EthConfigure::singleton());
}

bool parseEthConfig(const QJsonObject& interfaceObject, EthConfig* config) {
    *config = EthConfig();
    const QJsonValue children = interfaceObject.value(QStringLiteral("_children"));
    if (!children.isArray())
        return false;
    for (const QJsonValue& element : children.toArray()) {
        const QJsonObject object = element.toObject();
        const QJsonValue nameValue = object.value(QStringLiteral("name"));
        const QJsonValue valueValue = object.value(QStringLiteral("value"));
        // Every child must be an object with a string name and a string value. Names not checked
        // below are accepted and ignored.
        if (!element.isObject() || !nameValue.isString() || !valueValue.isString())
            return false;
        const QString name = nameValue.toString();
        const QString value = valueValue.toString();
        if (hasControlChars(value))
            return false;
        if (name == QLatin1String("method")) {
            if (value != QLatin1String("auto") && value != QLatin1String("manual"))
                return false;
            config->method = value;
        } else if (name == QLatin1String("address")) {
            if (!isOptionalAddress(value))
                return false;
            config->address = value;
        } else if (name == QLatin1String("netmask")) {
            if (!value.isEmpty() && !isPrefixLength(value))
                return false;
            config->netmask = value;
        } else if (name == QLatin1String("gateway")) {
            if (!isOptionalAddress(value))
                return false;
            config->gateway = value;
        } else if (name == QLatin1String("dns")) {
            if (!isDnsList(value))
                return false;
            config->dns = value;
        } else if (name == QLatin1String("enable")) {
            if (value != QLatin1String("true") && value != QLatin1String("false"))
                return false;
            config->enabled = value == QLatin1String("true");
        }
    }
    return true;
}

bool ethArguments(const QByteArray& body, QStringList* arguments) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return false;
    QStringList args;
    // There are 13 fixed slots. Slots 0 to 4 hold eth0's method, address, prefix, gateway and dns.
    // Slots 5 to 8 and 9 to 12 hold eth0:1 and eth0:2 as yes/no, address, prefix and gateway.
    for (int i = 0; i < 13; ++i)
        args.append(QString());
    for (const QJsonValue& element : document.array()) {
        const QJsonValue name = element.toObject().value(QStringLiteral("name"));
        if (!element.isObject() || !name.isString())
            return false;
        EthConfig config;
        if (!parseEthConfig(element.toObject(), &config))
            return false;
        const QString yesNo = config.enabled ? QStringLiteral("yes") : QStringLiteral("no");
        // An interface missing from the form leaves its slots empty. A name listed twice takes its
        // later values. An unknown name is validated but fills nothing.
        if (name.toString() == QLatin1String("eth0")) {
            args[0] = config.method;
            args[1] = config.address;
            args[2] = config.netmask;
            args[3] = config.gateway;
            args[4] = config.dns;
        } else if (name.toString() == QLatin1String("eth0:1")) {
            args[5] = yesNo;
            args[6] = config.address;
            args[7] = config.netmask;
            args[8] = config.gateway;
        } else if (name.toString() == QLatin1String("eth0:2")) {
            args[9] = yesNo;
            args[10] = config.address;
            args[11] = config.netmask;
            args[12] = config.gateway;
        }
    }
    for (int position : {3, 8, 12}) {
        if (args[position].isEmpty())
            args[position] = QStringLiteral("0.0.0.0");
    }
    *arguments = args;
    return true;
}

bool writeEthConfig(ConfigureRunner* runner, const QByteArray& body) {
    limitedLog("writeEthConfig:", 2, "writeEthConfig: %1", body);
    QStringList args;
    if (!runner || !ethArguments(body, &args)) {
        adminLog(QStringLiteral("Error writeEthConfig: not an Ethernet form"), 0);
        return false;
    }
    // Success here only means the run was queued; the program's outcome comes later through
    // getEthConfigResult().
    runner->start(args);
    return true;
}
