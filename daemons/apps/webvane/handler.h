#pragma once
// webvane's HTTP listener and the handlers of its methods. GET routes by the path's prefix: the
// data resources under "/data" (the dispatcher), the program download, the camera image (for a
// role above guest) and otherwise a static file of the resource folder. PUT and POST go to the
// dispatcher's write side; DELETE echoes the request.
//
// Threads: the HTTP library calls the handlers and their continuations on its worker threads,
// several requests at a time. The handler keeps no state of its own per request; what it calls
// guards its own (the session map, the robot objects' caches). Every reply and body task is
// observed, so a client that goes away mid-reply only fails that task.
//
// Files are resolved under their folders: a static path must name a regular file inside the
// resource folder (no "..", no link out of it); a download names one regular file of the program
// folder. Anything else, and any request for a static file while no resource folder is
// configured, is answered 404 "NOT FOUND".

#include "DataHandler.h"

#include <cpprest/http_listener.h>

#include <QMap>
#include <QString>

#include <memory>

class handler {
public:
    handler(web::uri address, web::http::experimental::listener::http_listener_config& config);
    virtual ~handler();
    handler(const handler&) = delete;
    handler& operator=(const handler&) = delete;

    pplx::task<void> open() { return m_listener.open(); }
    pplx::task<void> close() { return m_listener.close(); }

    // The query variables of a request, nothing percent-decoded; logged at level 2 with the
    // session id written as "***".
    static QMap<QString, QString> getHttpVars(const web::http::http_request& request);

    DataHandler& dataHandler() { return *m_dataHandler; }

private:
    void handle_get(web::http::http_request request);
    void handle_put(web::http::http_request request);
    void handle_delete(web::http::http_request request);

    void replyData(const web::http::http_request& request, const QString& path,
                   const QMap<QString, QString>& variables);
    void replyProgram(const web::http::http_request& request, const QString& path);
    void replyCameraImage(const web::http::http_request& request);
    void replyStaticFile(const web::http::http_request& request, const QString& path);

    web::http::experimental::listener::http_listener m_listener;
    // Shared with the body reads in flight, which may end after close().
    std::shared_ptr<DataHandler> m_dataHandler;
    const QString m_resourcePath;
};
