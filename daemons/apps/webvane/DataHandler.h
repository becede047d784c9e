#pragma once
// The dispatcher of the JSON data resources under "/data/": which path goes where, behind which
// role gate, as the route table it is made with says (DataRoutes.h). Reading and writing each walk
// their rows in order; the first row whose path matches and whose gate holds decides. A row whose
// gate fails decides nothing, so such a request ends as one for an unlisted path: an empty result
// (HTTP 200, empty body) for a read, false (HTTP 400) for a write.
//
// A request is resolved once: readRow() and writeRow() find the row that answers it (its path
// matches, its gate holds for the request's role), and the HTTP side answers it with that row.
// dataLater() and setDataLater() answer every request exactly once through their callback, at
// once for rows that answer at once (and refusals), later for deferred ones; data() and
// setData() wait for that answer. The forms without a row look it up first.
//
// The functions run on the HTTP layer's request threads, several at a time, and the callbacks of
// deferred rows on the threads their work runs on; the table is only read after construction. The
// role of a request is the one the HTTP side resolved for it once, passed in; the forms without a
// row take that of its query variable "sid" (sessionRole()).

#include "DataRoutes.h"

#include <QByteArray>
#include <QString>

class DataHandler {
public:
    using ReadReply = ::ReadReply;
    using WriteReply = ::WriteReply;

    // Serves webvane's table, dataRoutes().
    DataHandler();
    // Serves table; throws std::invalid_argument with routeTableProblem() when it cannot.
    explicit DataHandler(RouteTable table);
    ~DataHandler();
    DataHandler(const DataHandler&) = delete;
    DataHandler& operator=(const DataHandler&) = delete;

    // The row that answers a GET (readRow) or a PUT or POST (writeRow) of path for role; none
    // (nullptr) when no row does, and the request is refused as unlisted. A row lives as long as
    // the dispatcher.
    const ReadRow* readRow(const QString& path, RequestRole role) const;
    const WriteRow* writeRow(const QString& path, RequestRole role) const;

    // Answer with the row found for the request (none: refused).
    QByteArray data(const ReadRow* row, const QString& path, const HttpVariables& variables,
                    RequestRole role) const;
    bool setData(const WriteRow* row, const QString& path, const HttpVariables& variables,
                 const QByteArray& body, QByteArray& out) const;
    void dataLater(const ReadRow* row, const QString& path, const HttpVariables& variables,
                   RequestRole role, ReadReply reply) const;
    void setDataLater(const WriteRow* row, const QString& path, const HttpVariables& variables,
                      const QByteArray& body, WriteReply reply) const;

    // The same, the row looked up first.
    QByteArray data(const QString& path, const HttpVariables& variables) const;
    bool setData(const QString& path, const HttpVariables& variables, const QByteArray& body,
                 QByteArray& out) const;

    const RouteTable& routes() const { return m_routes; }

private:
    const RouteTable m_routes;
};
