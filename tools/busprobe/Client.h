// busprobe's bus client: prints the messages of the echoed topic, ends the run on a time limit,
// an echo count or the loss of the connection, and carries out a publication.
#pragma once

#include "Publish.h"

#include "zel/valdrimo/rpc/Client.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>

class QTimer;

// Set by -jsnewline: written-out "\r\n" pairs in JSON bodies print as line breaks.
extern bool jsnewline;

class Client : public zel::valdrimo::rpc::Client {
    Q_OBJECT

public:
    // timeoutMs: run time limit, counted from now; 0 or less: none.
    explicit Client(int timeoutMs);
    ~Client() override;

    // Messages to print before the run ends; below 1: no limit.
    void setEchoCount(int count) { m_echoCount = count; }

    // Takes the words behind "pub" and prepares the publish timer, which starts once the
    // connection stands. False after a message when the words cannot make a publication.
    bool publish(const QStringList& args);

    // The exit value when the run has already ended (for example a connection refused before
    // the event loop ran), else -1.
    int endedWith() const { return m_exitCode; }

signals:
    void logError(QString message, int level);
    void logWithInfo(QString info, QString message, int level);

public slots:
    void on_timeout();
    void on_publish_timer_timeout();
    void on_connected();
    void on_disconnected();

private:
    // Fills m_printers and routes every value and subscriber set of the bus to its printer.
    void connectPrinters();
    // The run has ended: messages that the library still delivers from the same read (behind
    // the one that reached the echo count) are dropped, not printed.
    bool ended() const { return m_exitCode >= 0; }
    void print(const QString& text);
    void printJson(const QString& info, const QString& body);
    void checkEchoCount();
    // Writes a file of a print slot: only above verbosity 0, never through a symbolic link.
    // Reports "<path> written" when asked to, and "Error writing <path>" on any failure.
    void writeEchoFile(const QString& path, const QByteArray& bytes, bool reportSuccess);
    bool invoke(const busprobe::PubCall& call);
    // Ends the run with `code`: leaves the event loop, or, before it runs, remembers the code.
    void endRun(int code);
    [[noreturn]] void failPublication(const QString& message);

    // What echo does with a value of a topic: print its text (and write a file for a few).
    QHash<QString, std::function<void(const QVariantList&)>> m_printers;
    QString m_publishTopic;
    QStringList m_publishArgs;
    QTimer* m_publishTimer = nullptr;
    int m_echoCounter = 0;
    int m_echoCount = 0;
    int m_imageCount = 0;
    int m_exitCode = -1;
};
