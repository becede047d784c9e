#include "handler.h"

#include "MyCamera.h"
#include "configuration.h"
#include "utils.h"

#include <cpprest/containerstream.h>
#include <cpprest/filestream.h>

#include <algorithm>
#include <iostream>
#include <vector>

using namespace web;
using namespace web::http;
using web::http::experimental::listener::http_listener;
using web::http::experimental::listener::http_listener_config;

namespace {
const char kText[] = "text/plain; charset=utf-8";
const char kJson[] = "application/json";
const char kDefaultProgramPath[] = "/home/valdrimo/programs";

// Marks a reply or body task as observed: a client that went away fails it, and nothing else.
template <typename T> void observe(pplx::task<T> task) {
    task.then([](pplx::task<T> done) {
        try {
            done.wait();
        } catch (...) {
        }
    });
}

void replyText(const http_request& request, status_code status, const std::string& text) {
    observe(request.reply(status, text, kText));
}

void replyNotFound(const http_request& request) {
    replyText(request, status_codes::NotFound, "NOT FOUND");
}

// Streams a file (the length not given in advance); "INTERNAL ERROR " when it cannot be opened.
void replyFile(const http_request& request, const QString& fileName, const char* contentType) {
    const std::string type = contentType;
    observe(concurrency::streams::fstream::open_istream(fileName.toStdString())
                .then([request, type](pplx::task<concurrency::streams::istream> opened) {
                    try {
                        return request.reply(status_codes::OK, opened.get(), type);
                    } catch (...) {
                        return request.reply(status_codes::InternalError, "INTERNAL ERROR ", kText);
                    }
                }));
}

// Reads the body into a string, at most limit bytes; false (with what came) when it is larger.
pplx::task<bool> readBody(concurrency::streams::istream in, std::shared_ptr<std::string> body,
                          size_t limit) {
    auto chunk = std::make_shared<concurrency::streams::container_buffer<std::string>>();
    return in.read(*chunk, 64 * 1024).then([in, body, limit, chunk](size_t n) {
        if (n == 0)
            return pplx::task_from_result(true);
        body->append(chunk->collection().data(), std::min(n, chunk->collection().size()));
        if (body->size() > limit)
            return pplx::task_from_result(false);
        return readBody(in, body, limit);
    });
}

// Reads the rest of a refused body and drops it piece by piece: the library answers a request
// only once its body has come in, and what nobody reads would pile up in memory.
pplx::task<void> discardBody(concurrency::streams::istream in) {
    auto chunk = std::make_shared<concurrency::streams::container_buffer<std::string>>();
    return in.read(*chunk, 64 * 1024).then([in, chunk](size_t n) {
        if (n == 0)
            return pplx::task_from_result();
        return discardBody(in);
    });
}

void replyTooLarge(const http_request& request, const QString& path) {
    logMessage(QStringLiteral("Error: body of %1 larger than %2 bytes refused")
                   .arg(path)
                   .arg(kMaxBodyBytes),
               0);
    observe(discardBody(request.body()).then([request](pplx::task<void> drained) {
        try {
            drained.wait();
        } catch (...) {
            return; // the client went away
        }
        replyText(request, status_codes::RequestEntityTooLarge, "REQUEST ENTITY TOO LARGE");
    }));
}

QString relativePath(const http_request& request) {
    return QString::fromStdString(uri(request.relative_uri()).path());
}
} // namespace

handler::handler(uri address, http_listener_config& config)
    : m_listener(address, config), m_dataHandler(std::make_shared<DataHandler>()),
      m_resourcePath(configValue(QStringLiteral("General/resourcepath"), QString())) {
    m_listener.support(methods::GET, [this](http_request r) { handle_get(std::move(r)); });
    m_listener.support(methods::PUT, [this](http_request r) { handle_put(std::move(r)); });
    m_listener.support(methods::POST, [this](http_request r) { handle_put(std::move(r)); });
    m_listener.support(methods::DEL, [this](http_request r) { handle_delete(std::move(r)); });
    if (m_resourcePath.isEmpty())
        logMessage(QStringLiteral("No resource path (General/resourcepath): static files are not "
                                  "served"),
                   0);
}

handler::~handler() = default;

QMap<QString, QString> handler::getHttpVars(const http_request& request) {
    const QMap<QString, QString> vars = queryVariables(request.relative_uri().query());
    if (logVerbosity() > 1) {
        for (auto it = vars.begin(); it != vars.end(); ++it) {
            const QString value =
                it.key() == QLatin1String("sid") ? QStringLiteral("***") : it.value();
            logMessage(QStringLiteral("%1 : %2").arg(it.key(), value), 2);
        }
    }
    return vars;
}

void handler::handle_get(http_request request) {
    try {
        if (logVerbosity() > 2)
            logMessage(maskSessionIds(QString::fromStdString(request.to_string())), 3);
        const QString path = relativePath(request);
        if (logVerbosity() > 1)
            logMessage(path, 2);
        const QMap<QString, QString> variables = getHttpVars(request);

        if (path.startsWith(QLatin1String("/data"))) {
            replyData(request, path, variables);
        } else if (path.startsWith(QLatin1String("/download/program/"))) {
            replyProgram(request, path);
        } else if (path.startsWith(QLatin1String("/cam0")) && AccessManager::singleton() &&
                   AccessManager::singleton()->role(variables.value(QStringLiteral("sid"))) >
                       AccessManager::Guest) {
            replyCameraImage(request);
        } else {
            replyStaticFile(request, path);
        }
    } catch (...) {
        replyText(request, status_codes::InternalError, "INTERNAL ERROR ");
    }
}

void handler::replyData(const http_request& request, const QString& path,
                        const QMap<QString, QString>& variables) {
    m_dataHandler->dataLater(path, variables, [request](const QByteArray& json) {
        if (logVerbosity() > 2)
            logMessage(QString::fromUtf8(json), 3);
        observe(request.reply(status_codes::OK, bodyText(json), kJson));
    });
}

void handler::replyProgram(const http_request& request, const QString& path) {
    QString name = path;
    name.remove(QStringLiteral("/download/program/"));
    name = QString::fromStdString(uri::decode(name.toStdString()));
    QString folder = configValue(QStringLiteral("Tavisto/programpath"), QString());
    if (folder.isEmpty())
        folder = QString::fromLatin1(kDefaultProgramPath);
    const QString file = namedFileIn(folder, name);
    if (file.isEmpty()) {
        logMessage(QStringLiteral("Error: no program \"%1\" in %2").arg(name, folder), 1);
        replyNotFound(request);
        return;
    }
    replyFile(request, file, "application/octet-stream");
}

void handler::replyCameraImage(const http_request& request) {
    MyCamera* camera = MyCamera::singleton();
    if (!camera || !camera->isNewImageAvailable(nullptr)) {
        replyText(request, status_codes::InternalError, "No camera connected");
        return;
    }
    constexpr unsigned int kSize = 0xFFFFF;
    std::vector<unsigned char> buffer(kSize, 0);
    unsigned char* data = buffer.data();
    unsigned int width = 0, height = 0, numBytes = 0;
    camera->getImage(&data, kSize, &width, &height, &numBytes);
    if (width != 0 || numBytes == 0) {
        replyText(request, status_codes::InternalError, "No jpeg image available");
        return;
    }
    std::vector<uint8_t> jpeg(buffer.begin(), buffer.begin() + numBytes);
    auto stream =
        concurrency::streams::container_stream<std::vector<uint8_t>>::open_istream(std::move(jpeg));
    observe(request.reply(status_codes::OK, stream, utility::size64_t(numBytes),
                          std::string("image/jpeg")));
}

void handler::replyStaticFile(const http_request& request, const QString& path) {
    if (m_resourcePath.isEmpty()) {
        logMessage(QStringLiteral("Error: no resource path for %1").arg(path), 1);
        replyNotFound(request);
        return;
    }
    const QString wanted = path == QLatin1String("/") ? QStringLiteral("/index.html") : path;
    const QString file = fileUnder(m_resourcePath, wanted);
    if (file.isEmpty()) {
        logMessage(QStringLiteral("Error: no file %1 under %2").arg(path, m_resourcePath), 1);
        replyNotFound(request);
        return;
    }
    replyFile(request, file, contentTypeForSuffix(suffixOf(path)));
}

void handler::handle_put(http_request request) {
    try {
        const QMap<QString, QString> variables = getHttpVars(request);
        const QString path = relativePath(request);
        if (request.headers().content_length() > utility::size64_t(kMaxBodyBytes)) {
            logMessage(QStringLiteral("Error: body of %1 larger than %2 bytes")
                           .arg(path)
                           .arg(kMaxBodyBytes),
                       0);
            replyText(request, status_codes::RequestEntityTooLarge, "REQUEST ENTITY TOO LARGE");
            return;
        }
        auto body = std::make_shared<std::string>();
        std::shared_ptr<DataHandler> data = m_dataHandler;
        observe(readBody(request.body(), body, size_t(kMaxBodyBytes))
                    .then([request, variables, path, body, data](pplx::task<bool> read) {
                        bool complete = false;
                        try {
                            complete = read.get();
                        } catch (...) {
                            return; // the client went away
                        }
                        if (!complete) {
                            body->clear();
                            body->shrink_to_fit();
                            replyTooLarge(request, path);
                            return;
                        }
                        try {
                            data->setDataLater(path, variables, QByteArray::fromStdString(*body),
                                               [request](bool ok, const QByteArray& out) {
                                                   observe(
                                                       request.reply(ok ? status_codes::OK
                                                                        : status_codes::BadRequest,
                                                                     bodyText(out), kJson));
                                               });
                        } catch (...) {
                            observe(request.reply(status_codes::BadRequest));
                        }
                    }));
    } catch (...) {
        observe(request.reply(status_codes::BadRequest));
    }
}

void handler::handle_delete(http_request request) {
    try {
        getHttpVars(request);
        const std::string text = request.to_string();
        std::cout << maskSessionIds(QString::fromStdString(text)).toStdString() << std::endl;
        replyText(request, status_codes::OK, text);
    } catch (...) {
        observe(request.reply(status_codes::InternalError));
    }
}
