#pragma once
// The wired network's settings over HTTP: the form built from NetworkManager's keyfile, the form
// sent back turned into the 13 positional arguments of the Ethernet configuration script, the
// script's output as the result text, and nmcli's view of the interface.
//
// ConfigureRunner runs one configuration script at a time on the main thread. A request while a
// script runs does not kill it mid-write: the newest request waits and runs when the current
// run has ended (an older waiting request is replaced). A run has a time limit: a script still
// running then is ended with its whole process group, and its output is followed by a line
// saying that it failed, so a hanging script neither blocks later runs nor passes for a success.
// The last output is that of the last run that ended.
//
// A form is checked before anything runs: a body that is not an array of interface objects, a
// value that is not a string, holds a control character, or is not of its field's form (IPv4
// addresses, prefix 0 to 32, a DNS list, a selection's choices) is refused and starts nothing.

#include <QByteArray>
#include <QEvent>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <atomic>

class GroupProcess;

// The network set-up scripts' time limit unless the configuration gives one.
constexpr int kConfigureTimeoutMs = 60 * 1000;

class ConfigureRunner : public QObject {
    Q_OBJECT
public:
    // program: the script; limitMs: how long one run may take. Created on the main thread.
    explicit ConfigureRunner(const QString& program, int limitMs = kConfigureTimeoutMs,
                             QObject* parent = nullptr);
    ~ConfigureRunner() override;

    // Any thread: posts the run to the runner's thread and returns at once.
    void start(const QStringList& arguments);
    // Any thread: the standard output of the last run that ended.
    QByteArray output() const;

    class StartEvent : public QEvent {
    public:
        explicit StartEvent(const QStringList& args) : QEvent(QEvent::User), arguments(args) {}
        QStringList arguments;
    };

signals:
    // A run ended (its output is now output()).
    void runEnded();

protected:
    void customEvent(QEvent* event) override;

private slots:
    void on_process_finished(int exitCode, QProcess::ExitStatus status);
    void on_process_error(QProcess::ProcessError error);

private:
    void start_i(const QStringList& arguments);
    void launch(const QStringList& arguments);
    void endRun(QProcess* process);
    void stopOverdue();

    const QString m_program;
    const int m_limitMs;
    GroupProcess* m_current = nullptr; // main thread only
    QTimer m_limit;                    // main thread only: the current run's time limit
    bool m_overdue = false;            // main thread only: the current run was stopped
    bool m_waiting = false;            // main thread only
    QStringList m_next;                // main thread only: the newest request while one runs
    mutable QMutex m_mutex;            // guards m_output
    QByteArray m_output;
};

// The process-wide runners of the Ethernet and the WLAN script: main alone calls init() (with
// the script's path) and done(), on the main thread; request threads call singleton(), which is
// null before init() and after done().
template <int Tag> class ConfigureSingleton : public ConfigureRunner {
public:
    using ConfigureRunner::ConfigureRunner;
    static void init(const QString& program, int limitMs = kConfigureTimeoutMs) {
        delete _impl.exchange(new ConfigureSingleton(program, limitMs));
    }
    static void done() { delete _impl.exchange(nullptr); }
    static ConfigureSingleton* singleton() { return _impl.load(); }

private:
    static inline std::atomic<ConfigureSingleton*> _impl{nullptr};
};
using EthConfigure = ConfigureSingleton<0>;
using WlanConfigure = ConfigureSingleton<1>;

// One interface of the wired form.
struct EthConfig {
    bool enabled = false;
    QString method = QStringLiteral("manual");
    QString address;
    QString netmask; // prefix length
    QString gateway;
    QString dns; // as the keyfile writes it: each address followed by ";"
};

// The IPv4 settings of the keyfile by interface index (0 "eth0", 1 "eth0:1", 2 "eth0:2").
QMap<int, EthConfig> readEthConfig(const QString& keyfile);
// GET /data/ethconfig.
QByteArray createEthConfigData(const QString& keyfile);
// GET /data/ethinfo: nmcli's lines for the device (at most 500 ms).
QByteArray createEthInfoData(const QString& nmcli = QStringLiteral("nmcli"));
// GET /data/ethconfigresult and /data/wlanconfigresult: {"message": output}.
QByteArray configResult(const ConfigureRunner* runner);
QByteArray getEthConfigResult();

// One interface object of a PUT body; false when a child is malformed or a value not allowed.
bool parseEthConfig(const QJsonObject& interfaceObject, EthConfig* config);
// The script's 13 arguments for a PUT body; false when the body is not an allowed form.
bool ethArguments(const QByteArray& body, QStringList* arguments);
// PUT /data/ethconfig: true when a run was requested.
bool writeEthConfig(ConfigureRunner* runner, const QByteArray& body);

// Checks shared with the wireless form.
bool isDnsList(const QString& text);
// Splits "address/prefix[,gateway]" of a keyfile line.
void splitAddressLine(const QString& text, QString* address, QString* prefix, QString* gateway);
// nmcli's output lines as {"connection": connection, "message": [{"text": line}, ...]}.
QByteArray networkInfo(const QString& nmcli, const QStringList& args, const QString& connection);
