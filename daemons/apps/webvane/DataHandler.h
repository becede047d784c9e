#pragma once
// The dispatcher of the JSON data resources under "/data/": which path goes where, behind which
// role gate. Reading and writing each walk one table of rows in order; the first row whose path
// matches and whose gate holds decides. A row whose gate fails, or whose function is not wired
// (yet), decides nothing, so such a request ends as one for an unlisted path: an empty result
// (HTTP 200, empty body) for a read, false (HTTP 400) for a write.
//
// The rows of the administration side (user programs, script runner, network, configuration,
// services) are listed in their place without a function; that side wires them with
// setReader()/setWriter() (or in rows()) without changing the tables.
//
// Rows whose function runs site scripts are deferred: their function hands the work to the
// script gate (ScriptGate.h) and answers through a callback once it is done, so the request
// holds no serving thread meanwhile. dataLater() and setDataLater() answer every request
// exactly once through their callback, at once for ordinary rows (and refusals), later for
// deferred ones; data() and setData() wait for that answer.
//
// The functions run on the HTTP worker threads, several at a time, and the callbacks of
// deferred rows on the script gate's threads; the tables are only read after construction. The role
// of a request is that of its query variable "sid", looked up only when a gated row's path matches.

#include "AccessManager.h"

#include <QByteArray>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QVector>
#include <functional>
#include <utility>

using HttpVariables = QMap<QString, QString>;

class DataHandler {
public:
    enum class Gate { None, Operator, Admin }; // none; role above 0; role exactly 2
    enum class Match { Equals, Prefix };

    // Builds the JSON text of a GET resource; path is the request path.
    using Reader = std::function<QByteArray(const QString& path, const HttpVariables& variables)>;
    // Applies a PUT/POST body; out receives the reply body, if any; the result is the status.
    using Writer = std::function<bool(const QByteArray& body, const HttpVariables& variables,
                                      QByteArray& out)>;
    // The answer of a read (the JSON text) and of a write (the status and the reply body).
    using ReadReply = std::function<void(const QByteArray& json)>;
    using WriteReply = std::function<void(bool ok, const QByteArray& out)>;
    // Deferred functions: they call the reply exactly once, now or from another thread.
    using LaterReader =
        std::function<void(const QString& path, const HttpVariables& variables, ReadReply)>;
    using LaterWriter =
        std::function<void(const QByteArray& body, const HttpVariables& variables, WriteReply)>;

    struct ReadRow {
        ReadRow(Match m, QString p, Gate g, Reader r)
            : match(m), path(std::move(p)), gate(g), read(std::move(r)) {}
        Match match;
        QString path;
        Gate gate;
        Reader read;           // empty: not wired (unless readLater is)
        LaterReader readLater; // deferred instead of read
    };
    struct WriteRow {
        WriteRow(QString p, Gate g, Writer w) : path(std::move(p)), gate(g), write(std::move(w)) {}
        QString path;
        Gate gate;
        Writer write;           // empty: not wired (unless writeLater is)
        LaterWriter writeLater; // deferred instead of write
    };

    DataHandler();
    ~DataHandler();
    DataHandler(const DataHandler&) = delete;
    DataHandler& operator=(const DataHandler&) = delete;

    QByteArray data(const QString& path, const HttpVariables& variables) const;
    bool setData(const QString& path, const HttpVariables& variables, const QByteArray& body,
                 QByteArray& out) const;
    void dataLater(const QString& path, const HttpVariables& variables, ReadReply reply) const;
    void setDataLater(const QString& path, const HttpVariables& variables, const QByteArray& body,
                      WriteReply reply) const;

    // Wire the function of a listed row (before the listener opens); false when no row has
    // that path.
    bool setReader(const QString& path, Reader read);
    bool setWriter(const QString& path, Writer write);
    // Wire a deferred function instead.
    bool setLaterReader(const QString& path, LaterReader read);
    bool setLaterWriter(const QString& path, LaterWriter write);

    const QVector<ReadRow>& readRows() const { return m_readRows; }
    const QVector<WriteRow>& writeRows() const { return m_writeRows; }

private:
    QVector<ReadRow> m_readRows;
    QVector<WriteRow> m_writeRows;
};

// The truth of a JSON value: a bool as it is; a number when above 0; a string when, in lower
// case, it is "true" or "yes"; anything else false.
bool jsonValueToBool(const QJsonValue& value);

// The body size a PUT or POST may have; a larger one is refused before it is read.
constexpr qint64 kMaxBodyBytes = 32 * 1024 * 1024;
