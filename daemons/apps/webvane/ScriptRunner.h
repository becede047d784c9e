#pragma once
// Runs the program interpreter on a user program and keeps its recent output lines and the
// global variables it reports ("##name;;value##" lines), for HTTP clients to poll.
//
// Threads: the runner lives on the main thread; every process object is created, started,
// signalled and deleted there. Request threads call runValdrimoView(), stopValdrimoView() and
// killTree(), which post events (type 1000 start, 1001 stop/kill) and return at once, and the
// queries, which copy under the locks. The process-table lock guards the table only; the
// output lock guards the lines and variables.
//
// One process per program key (the interpreter path for user programs). A start while one runs
// replaces it: its tree is ended first. Ending a tree sends SIGTERM to every descendant (deepest
// first) with kill(2), through sudo only where permission is lacking (started detached, never
// waited for), then SIGKILL to the process; nothing of it blocks the event loop. A start that
// fails leaves no entry behind.

#include <QEvent>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QStringList>

struct ScriptRunnerSettings {
    QString interpreter = QStringLiteral("/usr/bin/tavisto_interpreter"); // Tavisto/path
    int outputMaxSize = 20;                                               // Tavisto/outputMaxSize
    int globalVariableInterval = 0; // Tavisto/globalVariableOutputInterval; used above 0
    QString sudo = QStringLiteral("sudo");
};

constexpr int kMaxGlobalVars = 1000;
constexpr int kMaxGlobalVarChars = 1024;

class ScriptRunner : public QObject {
    Q_OBJECT
public:
    // Main thread only (start-up and shutdown).
    static void init(const ScriptRunnerSettings& settings);
    static void done();
    static ScriptRunner* singleton() { return _impl; }

    explicit ScriptRunner(const ScriptRunnerSettings& settings, QObject* parent = nullptr);
    ~ScriptRunner() override;

    // Any thread.
    void runValdrimoView(const QString& file);
    bool isValdrimoViewRunning(const QString& file) const;
    void stopValdrimoView();
    QStringList tavistoOutput() const;
    QMap<QString, QString> globalVars() const;

    void runScript(const QString& program, const QStringList& args = {});
    void killTree(const QString& program);
    bool hasProcess(const QString& program) const;

    class RunScriptNoWaitEvent : public QEvent {
    public:
        RunScriptNoWaitEvent(const QString& p, const QStringList& a)
            : QEvent(QEvent::Type(1000)), program(p), args(a) {}
        QString program;
        QStringList args;
    };
    class KillTreeEvent : public QEvent {
    public:
        explicit KillTreeEvent(const QString& p) : QEvent(QEvent::Type(1001)), program(p) {}
        QString program;
    };

    // The output parser, for one block read from the interpreter.
    void parseValdrimoViewOutput(const QByteArray& bytes);

signals:
    // A process ended or failed to start and left the table (main thread).
    void processGone(const QString& program);

protected:
    void customEvent(QEvent* event) override;

private slots:
    void on_process_readyRead();
    void on_process_finished(int exitCode, QProcess::ExitStatus exitStatus);
    void on_process_error(QProcess::ProcessError error);
    void on_process_started();

private:
    void runScript_i(const QString& program, const QStringList& args);
    // Ends the process's tree: descendants SIGTERM, the process SIGKILL.
    void killProcessTree(QProcess* process);
    void signalProcess(qint64 pid, int signal);
    QString keyOf(QProcess* process) const;
    void forget(QProcess* process);

    static ScriptRunner* _impl;

    const ScriptRunnerSettings m_settings;
    mutable QMutex m_tableLock;
    QMap<QString, QProcess*> m_processes;
    mutable QMutex m_outputLock;
    QMap<QString, QString> m_globalVars;
    bool m_varsDropped = false; // the bounds' log line of this run is written
    QStringList m_output;
};
