#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

namespace zel::valdrimo::daemons {

// Turns SIGHUP, SIGTERM and SIGINT into Qt signals on the creating thread's event loop. Each
// kind is reported once per process, with a log line at level 0 followed by its Qt signal.
class SignalHandler : public QObject {
    Q_OBJECT
public:
    SignalHandler();
    // Puts back the default handlers and closes the socket pairs.
    ~SignalHandler() override;

    // true: sigHup, sigTerm and sigInt each quit the application; false: undoes that.
    void setDefaultConnectionsEnabled(bool enabled);

    // POSIX handlers: each writes one byte to the writing end of its pair.
    static void hupSignalHandler(int);
    static void termSignalHandler(int);
    static void intSignalHandler(int);

    // Socket pairs, writing end first, reading end second (-1 when not open).
    static int sighupFd[2];
    static int sigtermFd[2];
    static int sigintFd[2];

signals:
    void sigHup();
    void sigTerm();
    void sigInt();
    void log(const QString& message, int level);

private slots:
    void handleSigHup();
    void handleSigTerm();
    void handleSigInt();

private:
    // Reads the waiting bytes; the first time, logs text and emits sig.
    void report(int fd, bool& reported, const char* text, void (SignalHandler::*sig)());

    QSocketNotifier* m_snHup = nullptr;
    QSocketNotifier* m_snTerm = nullptr;
    QSocketNotifier* m_snInt = nullptr;
    bool m_hupReported = false;
    bool m_termReported = false;
    bool m_intReported = false;
};

} // namespace zel::valdrimo::daemons
