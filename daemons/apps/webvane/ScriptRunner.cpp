/*
 * Starts and ends child processes, one per program key, and turns the interpreter's output into
 * recent lines and reported variables. Calls from request threads only post events (runScript,
 * killTree); customEvent, on the runner's thread, turns them into runScript_i or killProcessTree.
 * The finished and failed-start slots remove a process through forget, which emits processGone.
 * Ending a tree first reads /proc to find every descendant, signals them deepest first, and then
 * kills the process itself. The table lock covers m_processes only, and the output lock covers the
 * lines and variables, which are filled only from the interpreter program's reads.
 */
#include "ScriptRunner.h"

#include "AdminUtil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QTextStream>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <sys/types.h>

// Set by init() and cleared by done(); init() deletes any earlier runner first, so at most one
// exists through the singleton.
ScriptRunner* ScriptRunner::_impl = nullptr;

namespace {
// The children of every process, from /proc (a process that ends meanwhile is left out).
QMultiMap<qint64, qint64> processChildren() {
    // Keyed by parent pid, each holding its children's pids, taken from a single pass over /proc.
    QMultiMap<qint64, qint64> children;
    const QStringList entries =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        // Skips non-numeric entries of /proc, which are not processes.
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
        const int close = text.lastIndexOf(')');
        if (close < 0)
            continue;
        // For a stat text "42 (a b) S 7 ...", the text two past the last ')' is "S 7 ...", so
        // fields[1] is "7" and 42 is stored under parent 7.
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 1)
            children.insert(fields[1].toLongLong(), pid);
    }
    return children;
}

// Appends each child after its own descendants, so pid 10 with child 11 and grandchild 12 gives
// [12, 11]. The walk stops at depth 64, which also ends a loop in the map.
void collectDescendants(const QMultiMap<qint64, qint64>& children, qint64 pid,
                        QList<qint64>* deepestFirst, int depth = 0) {
    if (depth > 64)
        return;
    const QList<qint64> direct = children.values(pid);
    for (qint64 child : direct) {
        collectDescendants(children, child, deepestFirst, depth + 1);
        deepestFirst->append(child);
    }
}
} // namespace

void ScriptRunner::init(const ScriptRunnerSettings& settings) {
    delete _impl;
    _impl = new ScriptRunner(settings);
}

void ScriptRunner::done() {
    delete _impl;
    _impl = nullptr;
}

ScriptRunner::ScriptRunner(const ScriptRunnerSettings& settings, QObject* parent)
    : QObject(parent), m_settings(settings) {}

// The table is taken and cleared under the lock, but each process is then ended outside it.
// Disconnecting first keeps its finished signal from reaching forget on an object about to be
// deleted. Each process gets up to 5 s to end.
ScriptRunner::~ScriptRunner() {
    QList<QProcess*> processes;
    {
        QMutexLocker lock(&m_tableLock);
        processes = m_processes.values();
        m_processes.clear();
    }
    for (QProcess* process : processes) {
        process->disconnect(this);
        killProcessTree(process);
        process->waitForFinished(5000);
        delete process;
    }
}

// The previous run's lines and variables are cleared at once, before the posted start is handled,
// so a poll in between sees an empty run. With an interval of 5 and file /p/a, the arguments are
// "--global-variable-output-interval 5 -f /p/a".
void ScriptRunner::runValdrimoView(const QString& file) {
    {
        QMutexLocker lock(&m_outputLock);
        m_globalVars.clear();
        m_varsDropped = false;
        m_output.clear();
    }
    QStringList args;
    if (m_settings.globalVariableInterval > 0)
        args << QStringLiteral("--global-variable-output-interval")
             << QString::number(m_settings.globalVariableInterval);
    args << QStringLiteral("-f") << file;
    runScript(m_settings.interpreter, args);
}

// Until the posted start is handled, the table holds no new entry, so this returns false right
// after runValdrimoView. The file must match one whole argument.
bool ScriptRunner::isValdrimoViewRunning(const QString& file) const {
    QMutexLocker lock(&m_tableLock);
    const QProcess* process = m_processes.value(m_settings.interpreter);
    return process && process->arguments().contains(file);
}

void ScriptRunner::stopValdrimoView() {
    killTree(m_settings.interpreter);
}

QStringList ScriptRunner::tavistoOutput() const {
    QMutexLocker lock(&m_outputLock);
    return m_output;
}

QMap<QString, QString> ScriptRunner::globalVars() const {
    QMutexLocker lock(&m_outputLock);
    return m_globalVars;
}

// The event is handled later on the runner's thread, so the call returns before the process
// exists.
void ScriptRunner::runScript(const QString& program, const QStringList& args) {
    QCoreApplication::postEvent(this, new RunScriptNoWaitEvent(program, args));
}

void ScriptRunner::killTree(const QString& program) {
    QCoreApplication::postEvent(this, new KillTreeEvent(program));
}

bool ScriptRunner::hasProcess(const QString& program) const {
    QMutexLocker lock(&m_tableLock);
    return m_processes.contains(program);
}

// The numbers 1000 and 1001 are the types the two event classes set in their constructors.
void ScriptRunner::customEvent(QEvent* event) {
    if (event->type() == QEvent::Type(1000)) {
        auto* run = static_cast<RunScriptNoWaitEvent*>(event);
        runScript_i(run->program, run->args);
    } else if (event->type() == QEvent::Type(1001)) {
        QProcess* process;
        {
            QMutexLocker lock(&m_tableLock);
            process = m_processes.value(static_cast<KillTreeEvent*>(event)->program);
        }
        // The entry goes when the process has finished.
        if (process)
            killProcessTree(process);
    }
}

// The new process is entered in the table before the old one is ended. The key therefore stays
// listed throughout, and the old process's finished signal, now disconnected from the runner,
// cannot remove the new entry.
void ScriptRunner::runScript_i(const QString& program, const QStringList& args) {
    QProcess* old;
    auto* process = new QProcess(this);
    process->setProgram(program);
    process->setArguments(args);
    {
        QMutexLocker lock(&m_tableLock);
        old = m_processes.value(program);
        m_processes.insert(program, process);
    }
    if (old) {
        // The old process no longer counts; its object goes once it has ended.
        old->disconnect(this);
        connect(old, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), old,
                &QObject::deleteLater);
        killProcessTree(old);
    }

    limitedLog("ScriptRunner::startProcess", 2, " ScriptRunner::startProcess %1 %2", program,
               args.join(QLatin1Char(' ')));
    // Merging sends standard error through readyReadStandardOutput as well, so error lines reach
    // the parser and the log too.
    process->setProcessChannelMode(QProcess::MergedChannels);
    connect(process, &QProcess::readyReadStandardOutput, this, &ScriptRunner::on_process_readyRead);
    connect(process, &QProcess::started, this, &ScriptRunner::on_process_started);
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &ScriptRunner::on_process_finished);
    connect(process, &QProcess::errorOccurred, this, &ScriptRunner::on_process_error);
    // Start is asynchronous. A failure arrives as errorOccurred with FailedToStart and is handled
    // in on_process_error.
    process->start(QIODevice::ReadWrite);
}

void ScriptRunner::signalProcess(qint64 pid, int signal) {
    // Zero and negative pids are refused because kill(2) would then signal a whole process group
    // instead of one process.
    if (pid <= 0)
        return;
    // Only EPERM goes on to sudo. Any other error, such as a process that has already ended, is
    // left alone.
    if (::kill(pid_t(pid), signal) == 0 || errno != EPERM)
        return;
    // Not ours to signal (a program that changed its user): sudo may; never waited for.
    adminLog(QStringLiteral("!kill in killtree: %1").arg(pid), 0);
    QProcess::startDetached(m_settings.sudo,
                            {QStringLiteral("kill"), QStringLiteral("-%1").arg(signal),
                             QStringLiteral("--"), QString::number(pid)});
}

void ScriptRunner::killProcessTree(QProcess* process) {
    // processId() is 0 once the process is not running, so a tree that has already ended is not
    // walked.
    const qint64 pid = process->processId();
    if (pid <= 0)
        return;
    adminLog(QStringLiteral("killtree:%1").arg(pid), 0);
    QList<qint64> descendants;
    // Descendants are collected before the process is killed, because its children would otherwise
    // be re-parented and no longer found under its pid.
    collectDescendants(processChildren(), pid, &descendants);
    for (qint64 child : descendants)
        signalProcess(child, SIGTERM);
    process->kill();
}

QString ScriptRunner::keyOf(QProcess* process) const {
    QMutexLocker lock(&m_tableLock);
    // Returns a null string for a process no longer in the table; the log then shows an empty key.
    return m_processes.key(process);
}

void ScriptRunner::forget(QProcess* process) {
    QString key;
    {
        QMutexLocker lock(&m_tableLock);
        key = m_processes.key(process);
        // Removes the entry only while it still maps to this very process, so a replacement stored
        // under the same key stays. processGone is emitted even when no key was found.
        if (!key.isNull() && m_processes.value(key) == process)
            m_processes.remove(key);
    }
    process->disconnect(this);
    process->deleteLater();
    emit processGone(key);
}

void ScriptRunner::on_process_readyRead() {
    auto* process = qobject_cast<QProcess*>(sender());
    if (!process)
        return;
    const QByteArray bytes = process->readAll();
    // Only the interpreter's output feeds the lines and variables; the output of other programs is
    // only logged.
    if (process->program() == m_settings.interpreter)
        parseValdrimoViewOutput(bytes);
    // qstrnlen stops at the first NUL byte, so the logged text ends there.
    limitedLog("program output", 2, "%1",
               bytes.left(int(qstrnlen(bytes.constData(), uint(bytes.size())))));
}

void ScriptRunner::on_process_finished(int exitCode, QProcess::ExitStatus) {
    auto* process = qobject_cast<QProcess*>(sender());
    if (!process)
        return;
    // The key is read before forget, because forget removes it from the table.
    adminLog(QStringLiteral("ScriptRunner::on_process_finished %1 : exitcode = %2")
                 .arg(keyOf(process))
                 .arg(exitCode),
             2);
    forget(process);
}

void ScriptRunner::on_process_error(QProcess::ProcessError error) {
    auto* process = qobject_cast<QProcess*>(sender());
    if (!process)
        return;
    adminLog(QStringLiteral("ScriptRunner::on_process_error %1 : error = %2")
                 .arg(keyOf(process))
                 .arg(int(error)),
             0);
    // A process that never started sends no finished signal: it must not stay listed.
    if (error == QProcess::FailedToStart)
        forget(process);
}

void ScriptRunner::on_process_started() {
    auto* process = qobject_cast<QProcess*>(sender());
    if (process)
        adminLog(keyOf(process) + QStringLiteral(" : started"), 2);
}

// Runs under the output lock for the whole block, so a poll never sees half of a block.
void ScriptRunner::parseValdrimoViewOutput(const QByteArray& bytes) {
    QMutexLocker lock(&m_outputLock);
    QTextStream stream(bytes);
    QString line;
    while (stream.readLineInto(&line)) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // A line framed by "##" is a variable report and never becomes an output line, even when
        // it is malformed. The inner text splits on ";;", and only exactly two parts count as a
        // name and a value.
        if (line.startsWith(QLatin1String("##")) && line.endsWith(QLatin1String("##"))) {
            const QStringList parts =
                line.size() < 6 ? QStringList()
                                : line.mid(3, line.size() - 6).split(QStringLiteral(";;"));
            if (parts.size() == 2) {
                // A name already known is always updated. A new name is taken only while fewer
                // than kMaxGlobalVars are stored. A name longer than kMaxGlobalVarChars is never
                // stored.
                const bool known = m_globalVars.contains(parts[0]);
                if (parts[0].size() <= kMaxGlobalVarChars &&
                    (known || m_globalVars.size() < kMaxGlobalVars)) {
                    // A value that is too long is stored cut to kMaxGlobalVarChars and still falls
                    // through to the one-time log.
                    m_globalVars.insert(parts[0], parts[1].left(kMaxGlobalVarChars));
                    if (parts[1].size() <= kMaxGlobalVarChars)
                        continue;
                }
                // The log line is written once per run; runValdrimoView resets the flag.
                if (!m_varsDropped) {
                    m_varsDropped = true;
                    adminLog(QStringLiteral("Error: the program reports more variables than %1 "
                                            "or longer than %2 characters; the excess is dropped")
                                 .arg(kMaxGlobalVars)
                                 .arg(kMaxGlobalVarChars),
                             0);
                }
            }
            continue;
        }
        if (line.isEmpty())
            continue;
        m_output.append(line);
        // Keeps the newest outputMaxSize lines: with 20, the 21st line drops the oldest. A
        // negative setting counts as 0, so no line is kept.
        while (m_output.size() > std::max(0, m_settings.outputMaxSize))
            m_output.removeFirst();
    }
}
