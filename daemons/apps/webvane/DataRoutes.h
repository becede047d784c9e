#pragma once
// The route table of the data resources under "/data/": for every resource its path, its role
// gate and the function that reads or writes it, in the order the dispatcher tries them
// (DataHandler.h). The table is made whole in one place, dataRoutes() in DataRoutes.cpp, and
// handed to the dispatcher when it is made; the dispatcher refuses a table with a row it could
// not serve (routeTableProblem), so a row that is broken stops start-up instead of
// answering as an unlisted path.
//
// A row either answers at once (read, write) or is deferred (readLater, writeLater): a deferred
// function hands its work on (the site scripts go to the script gate, ScriptGate.h) and answers
// through its reply exactly once, possibly from another thread; the HTTP layer answers the
// requests answered by such a row on a lane of their own (handler::route), so while they wait
// they hold no thread that other requests need.
//
// Threads: the functions run on the HTTP layer's request threads, several at a time, and the
// replies of deferred rows on the threads their work runs on; a table is not changed once it is
// handed over.

#include "AccessManager.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVector>
#include <functional>
#include <utility>

using HttpVariables = QMap<QString, QString>;
// The role of a request's session, as the HTTP side resolved it once from the request's head.
using RequestRole = AccessManager::Role_t;

enum class RouteGate { None, Operator, Admin }; // none; role above 0; role exactly 2
enum class RouteMatch { Equals, Prefix };

// Builds the JSON text of a GET resource; path is the request path.
using RouteReader = std::function<QByteArray(const QString& path, const HttpVariables& variables,
                                             RequestRole role)>;
// Applies a PUT/POST body; out receives the reply body, if any; the result is the status.
using RouteWriter =
    std::function<bool(const QByteArray& body, const HttpVariables& variables, QByteArray& out)>;
// The answer of a read (the JSON text) and of a write (the status and the reply body).
using ReadReply = std::function<void(const QByteArray& json)>;
using WriteReply = std::function<void(bool ok, const QByteArray& out)>;
// Deferred functions: they call the reply exactly once, now or from another thread.
using LaterReader = std::function<void(const QString& path, const HttpVariables& variables,
                                       RequestRole role, ReadReply)>;
using LaterWriter =
    std::function<void(const QByteArray& body, const HttpVariables& variables, WriteReply)>;

// A reader that only reads a cache or a state held under a brief lock: it never waits on a
// program, a file or the network, so its requests may be answered on the HTTP layer's I/O
// threads.
struct QuickReader {
    RouteReader read;
};

struct ReadRow {
    ReadRow(RouteMatch m, QString p, RouteGate g, RouteReader r)
        : match(m), path(std::move(p)), gate(g), read(std::move(r)) {}
    ReadRow(RouteMatch m, QString p, RouteGate g, QuickReader r)
        : match(m), path(std::move(p)), gate(g), read(std::move(r.read)), quick(true) {}
    ReadRow(RouteMatch m, QString p, RouteGate g, LaterReader r)
        : match(m), path(std::move(p)), gate(g), readLater(std::move(r)) {}
    bool deferred() const { return bool(readLater); }
    bool hasOneFunction() const { return bool(read) != bool(readLater); }

    RouteMatch match;
    QString path;
    RouteGate gate;
    RouteReader read;      // answers at once, or
    LaterReader readLater; // deferred
    bool quick = false;    // read is a QuickReader
};

// The largest body any request may send (PUT or POST of a row that takes it).
constexpr qint64 kMaxBodyBytes = 32 * 1024 * 1024;

struct WriteRow {
    WriteRow(QString p, RouteGate g, RouteWriter w, qint64 large = 0)
        : path(std::move(p)), gate(g), write(std::move(w)), maxBody(large) {}
    WriteRow(QString p, RouteGate g, LaterWriter w, qint64 large = 0)
        : path(std::move(p)), gate(g), writeLater(std::move(w)), maxBody(large) {}
    bool deferred() const { return bool(writeLater); }
    bool hasOneFunction() const { return bool(write) != bool(writeLater); }

    QString path; // matched by equality
    RouteGate gate;
    RouteWriter write;      // answers at once, or
    LaterWriter writeLater; // deferred
    // The body this row takes from a session its gate admits, when that is more than the small
    // body the HTTP layer lets every request send (HttpLimits::smallBodyBytes); 0: no more.
    qint64 maxBody = 0;
};

struct RouteTable {
    QVector<ReadRow> reads;   // GET, tried in this order
    QVector<WriteRow> writes; // PUT and POST, tried in this order
};

// webvane's table. Its functions look up the process-wide objects at each request and refuse
// (empty result, false) while those do not exist.
RouteTable dataRoutes();

// Why the dispatcher cannot serve a table, or empty when it can: a path that is not under
// "/data/", a row with no function or with both kinds, a row that no request can reach because
// an earlier row of the same table has its path or takes every request for it.
QString routeTableProblem(const RouteTable& table);

// The role of the session that the query variable "sid" names (the empty text when there is
// none); guest while there is no session map.
RequestRole sessionRole(const HttpVariables& variables);
