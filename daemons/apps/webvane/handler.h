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
    // target is parsed and the session's role looked up here, once.
    // - lane: on the I/O thread when the reply waits on nothing but locks held briefly (GET of
    //   static files, downloads, the camera image and the robot data resources, the 405 of
    //   another method, a target that cannot be parsed, a session id that is too long); on the
    //   slow lane when it may wait on a site script (the dispatcher's deferred rows); on the
    //   workers otherwise (writes, the administration's files, DELETE).
    // - maxBody: for a PUT or POST, what its data route takes from the session's role
    //   (DataHandler::maxBody); for others nothing beyond the small body any request may send.
    // - rank: the session's role; hold: the login throttle's turn for the client's address (a
    //   login whose turn is too far off is answered at once with the throttle's refusal).
    // - refusal (slow lane full): that of a request the script gate refuses (an empty reply; 400
    //   for a write).
    // A session id longer than AccessManager::kMaxSessionIdChars is answered 400 at once.
    HttpRoute route(const HttpRequest& head);
    HttpReply handle_delete(const HttpRequest& request);

private:
    // A GET route: the paths that begin with prefix are answered by reply on lane; a route
    // without a lane is answered on the lane its dispatcher row needs (dataLane).
    struct GetRoute {
        const char* prefix;
        std::optional<HttpLane> lane;
        HttpReply (handler::*reply)(const QString& path, const QMap<QString, QString>& variables);
    };
    // GET routes, tried in this order; the last, with the empty prefix, takes every path.
    static const GetRoute s_getRoutes[];
    static const GetRoute& getRoute(const QString& path);
    HttpLane dataLane(const QString& path, bool write) const;

    HttpReply handle_get(const HttpRequest& request, const QString& path,
                         const QMap<QString, QString>& variables);
    HttpReply handle_put(const HttpRequest& request, const QString& path,
                         const QMap<QString, QString>& variables);

    // Logs the query variables at level 2, the session id written as "***".
    static void logVariables(const QMap<QString, QString>& variables);
    // The path relative to the listener's, nothing decoded; empty when it is not under it.
    QString relativePath(const std::string& path) const;
    // The request as text: request line, header lines, a blank line and the body; with shown,
    // each part (method, target, each name and value, the body) as shown gives it.
    std::string render(const HttpRequest& request,
                       const std::function<std::string(const std::string&)>& shown = {}) const;

    HttpReply replyData(const QString& path, const QMap<QString, QString>& variables);
    HttpReply replyProgram(const QString& path, const QMap<QString, QString>& variables);
    // The camera image for a role above guest; the static file of that path for a guest.
    HttpReply replyCamera(const QString& path, const QMap<QString, QString>& variables);
    HttpReply replyStaticFile(const QString& path, const QMap<QString, QString>& variables);

    const web::uri m_address;
    const QString m_resourcePath;
    std::unique_ptr<DataHandler> m_dataHandler;
    // Last, so that it closes (and no handler runs) before what the handlers use goes.
    std::unique_ptr<HttpServer> m_server;
};
