#pragma once
// webvane's HTTP side: the connection layer (HttpServer) on the listener address, and the handlers
// of the methods behind it. GET routes by the path's prefix: the data resources under "/data"
// (the dispatcher), the program download, the camera image (for a role above guest) and
// otherwise a static file of the resource folder. PUT and POST go to the dispatcher's write side;
// DELETE echoes the request (on standard output through the echo's own output stream, each part
// escaped as the log writes it and cut as a log field, at most kLogRecordsPerSecond a second;
// the echo never waits for standard output); other methods get 405 with the methods there are.
//
// Threads: the handlers run on the connection layer's threads, several requests at a time: the
// requests that only read the robot objects' caches or open one file on its I/O threads, those
// that may wait on a site script on its slow lane, everything else (writes, the administration's
// files) on its workers, where it may block (lane()). The handler keeps no state of its own per
// request; what it calls guards its own (the session map, the robot objects' caches). close()
// returns once no handler runs any more.
//
// Files are resolved under their folders: a static path must name a regular file inside the
// resource folder (no "..", no link out of it); a download names one regular file of the program
// folder. A file that cannot be opened, a path refused by those rules and any static file while
// no resource folder is configured are answered alike: 500 "INTERNAL ERROR ". Files are streamed
// in bounded pieces by the connection layer, never read whole.

#include "DataHandler.h"
#include "HttpServer.h"

#include <cpprest/base_uri.h>

#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class handler {
public:
    // address: "http://host:port"; a path in it is the prefix of every route.
    explicit handler(const web::uri& address, HttpLimits limits = {});
    virtual ~handler();
    handler(const handler&) = delete;
    handler& operator=(const handler&) = delete;

    // Starts listening; throws boost::system::system_error when the address cannot be opened.
    void open();
    void close();
    // The bound port.
    std::uint16_t port() const { return m_server->port(); }

    // The query variables of a request, nothing percent-decoded; logged at level 2 with the
    // session id written as "***".
    static QMap<QString, QString> getHttpVars(const HttpRequest& request);

    // A request's route, from its head alone; the connection layer asks once for each request
    // (on its I/O thread: it takes only brief locks) and every later step reads from it. The
    // target is parsed, the session's role looked up and the GET route or the dispatcher's row
    // found here, once; the answer carries them (Resolved).
    // - lane: on the I/O thread when the reply waits on nothing but locks held briefly (GET of
    //   static files, downloads, the camera image and the robot data resources, a request no
    //   row answers for its role, the 405 of another method, a target that cannot be parsed, a
    //   session id that is too long); on the slow lane when its row is deferred (it waits on a
    //   site script); on the workers otherwise (writes, the administration's files, DELETE).
    // - maxBody: for a PUT or POST, what its row takes (WriteRow::maxBody); for others nothing
    //   beyond the small body any request may send.
    // - rank: the session's role when it is above the default role (gained by a password), else
    //   0, as a guest's; hold and place: the login throttle's turn for the client's address and
    //   the login's place (a login whose turn is too far off, or that finds no place to wait
    //   in, is answered at once with the throttle's refusal).
    // - refusal (slow lane full): that of a request the script gate refuses (an empty reply; 400
    //   for a write).
    // A session id longer than AccessManager::kMaxSessionIdChars is answered 400 at once.
    HttpRoute route(const HttpRequest& head);
    HttpReply handle_delete(const HttpRequest& request);

private:
    struct GetRoute;
    // What the route found for a request, carried to its answer: the path, the query variables
    // (with the client's address, kPeerVariable), the role of its session, the GET route and the
    // dispatcher's row (none: no row answers the request for its role).
    struct Resolved {
        QString path;
        QMap<QString, QString> variables;
        AccessManager::Role_t role = AccessManager::Guest;
        const GetRoute* get = nullptr;
        const ReadRow* read = nullptr;
        const WriteRow* write = nullptr;
    };
    // A GET route: the paths that begin with prefix are answered by reply on lane; a route
    // without a lane is answered on the lane its dispatcher row needs (laneOf).
    struct GetRoute {
        const char* prefix;
        std::optional<HttpLane> lane;
        HttpReply (handler::*reply)(const Resolved& resolved);
    };
    // GET routes, tried in this order; the last, with the empty prefix, takes every path.
    static const GetRoute s_getRoutes[];
    static const GetRoute& getRoute(const QString& path);
    // The lane of a request answered by row; none: at once, on the I/O thread.
    static HttpLane laneOf(const ReadRow* row);
    static HttpLane laneOf(const WriteRow* row);

    HttpReply handle_get(const HttpRequest& request, const Resolved& resolved);
    HttpReply handle_put(const HttpRequest& request, const Resolved& resolved);

    // Logs the query variables at level 2, the session id written as "***".
    static void logVariables(const QMap<QString, QString>& variables);
    // The path relative to the listener's, nothing decoded; empty when it is not under it.
    QString relativePath(const std::string& path) const;
    // The request as text: request line, header lines, a blank line and the body; with shown,
    // each part (method, target, each name and value, the body) as shown gives it.
    std::string render(const HttpRequest& request,
                       const std::function<std::string(const std::string&)>& shown = {}) const;

    HttpReply replyData(const Resolved& resolved);
    HttpReply replyProgram(const Resolved& resolved);
    // The camera image for a role above guest; the static file of that path for a guest.
    HttpReply replyCamera(const Resolved& resolved);
    HttpReply replyStaticFile(const Resolved& resolved);

    const web::uri m_address;
    const QString m_resourcePath;
    std::unique_ptr<DataHandler> m_dataHandler;
    // Last, so that it closes (and no handler runs) before what the handlers use goes.
    std::unique_ptr<HttpServer> m_server;
};
