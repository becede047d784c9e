#pragma once
// The dispatcher of the JSON data resources under "/data/": which path goes where, behind which
// role gate, as the route table it is made with says (DataRoutes.h). Reading and writing each walk
// their rows in order; the first row whose path matches and whose gate holds decides. A row whose
// gate fails decides nothing, so such a request ends as one for an unlisted path: an empty result
// (HTTP 200, empty body) for a read, false (HTTP 400) for a write.
//
// dataLater() and setDataLater() answer every request exactly once through their callback, at
// once for rows that answer at once (and refusals), later for deferred ones; data() and
// setData() wait for that answer.
//
// The functions run on the HTTP layer's request threads, several at a time, and the callbacks of
// deferred rows on the threads their work runs on; the table is only read after construction. The
// role of a request is that of its query variable "sid", looked up only when a gated row's path
// matches.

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

    QByteArray data(const QString& path, const HttpVariables& variables) const;
    bool setData(const QString& path, const HttpVariables& variables, const QByteArray& body,
                 QByteArray& out) const;
    void dataLater(const QString& path, const HttpVariables& variables, ReadReply reply) const;
    void setDataLater(const QString& path, const HttpVariables& variables, const QByteArray& body,
                      WriteReply reply) const;

    // Whether a GET (or, with write, a PUT or POST) of path may reach a deferred row, whatever
    // the role: such a request waits on a site script.
    bool mayDefer(const QString& path, bool write) const;
    // The largest body a PUT or POST of path may send with the role of variables' session: that
    // of the row whose path it names and whose gate holds; 0 when there is none.
    qint64 maxBody(const QString& path, const HttpVariables& variables) const;
    // Whether a GET of path can only reach quick readers (QuickReader), whatever the role.
    bool onlyQuick(const QString& path) const;

    const RouteTable& routes() const { return m_routes; }

private:
    const RouteTable m_routes;
};

