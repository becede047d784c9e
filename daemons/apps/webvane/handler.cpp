#include "handler.h"

#include "AdminUtil.h"
#include "MyCamera.h"
#include "configuration.h"
#include "utils.h"

#include "zel/valdrimo/daemons/AppendWriter.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

using web::uri;

namespace {
const char kText[] = "text/plain; charset=utf-8";
const char kJson[] = "application/json";
const char kDefaultProgramPath[] = "/home/valdrimo/programs";

HttpReply textReply(unsigned status, const std::string& text) {
    return HttpReply{status, kText, text, {}};
}

// A file that cannot be served: one answer whatever the reason, so that a refused path looks
// like a missing one.
HttpReply fileError() {
    return textReply(500, "INTERNAL ERROR ");
}

// The file as the reply's body, streamed by the connection layer.
HttpReply fileReply(const QString& fileName, const char* contentType) {
    HttpReply reply{200, contentType, {}, {}};
    boost::system::error_code ec;
    reply.file.open(fileName.toLocal8Bit().constData(), boost::beast::file_mode::scan, ec);
    if (ec) {
        limitedLog("Error: cannot open", 1, "Error: cannot open %1: %2", fileName, ec.message());
        return fileError();
    }
    return reply;
}

// Echoes the text and a line feed on standard output through the echo's own output stream: a
// standard output nobody reads or on a stalled disk holds no request thread, and a flood of
// echoes takes no room from the log. Bounded as other client text: at most kLogRecordsPerSecond
// echoes a second (the rest counted in one "... suppressed" record), and an echo the stream's
// room does not take is dropped, logged once here and counted in the stream's "<n> log records
// dropped".
void echoToStandardOutput(const std::string& text) {
    using zel::valdrimo::daemons::AppendWriter;
    // The echo's own stream (made once, never destroyed): a room of 256 KiB, apart from the
    // console's.
    static AppendWriter* const echo = [] {
        AppendWriter::Limits limits;
        limits.bytes = 256 * 1024;
        return new AppendWriter(limits);
    }();
    static std::atomic<bool> logged{false};
    if (!limitedAdmits("DELETE echo", 0))
        return;
    zel::valdrimo::daemons::AppendPiece piece;
    piece.fd = STDOUT_FILENO;
    piece.bytes = QByteArray::fromStdString(text + "\n");
    if (!echo->append(std::move(piece)) && !logged.exchange(true))
        logMessage(QStringLiteral("Standard output takes no more: the echo of a DELETE "
                                  "is cut short (logged once)"),
                   0);
}

// The path and the query of the request target. A target that begins with "/" is a path (also
// "//x", which names no host), with its query after the first "?"; any other (an absolute URI)
// is parsed as a URI, and an unparsable one throws web::uri_exception.
std::pair<std::string, std::string> targetParts(const std::string& target) {
    if (!target.empty() && target[0] == '/') {
        const std::size_t end = target.find('#');
        const std::size_t mark = target.find('?');
        if (mark < end)
            return {target.substr(0, mark), target.substr(mark + 1, end - mark - 1)};
        return {target.substr(0, end), std::string()};
    }
    const uri parsed(target);
    return {parsed.path(), parsed.query()};
}
} // namespace

handler::handler(const uri& address, HttpLimits limits)
    : m_address(address),
      m_resourcePath(configValue(QStringLiteral("General/resourcepath"), QString())),
      m_dataHandler(std::make_unique<DataHandler>()) {
    limits.maxBodyBytes = std::uint64_t(kMaxBodyBytes);
    m_server = std::make_unique<HttpServer>([this](const HttpRequest& head) { return route(head); },
                                            limits);
    if (m_resourcePath.isEmpty())
        logMessage(QStringLiteral("No resource path (General/resourcepath): static files are not "
                                  "served"),
                   0);
}

handler::~handler() {
    close();
}

void handler::open() {
    const int port = m_address.port();
    m_server->listen(m_address.host(), std::uint16_t(port > 0 ? port : 80));
}

void handler::close() {
    m_server->close();
}

QMap<QString, QString> handler::getHttpVars(const HttpRequest& request) {
    const QMap<QString, QString> vars = queryVariables(targetParts(request.target).second);
    logVariables(vars);
    return vars;
}

void handler::logVariables(const QMap<QString, QString>& vars) {
    if (logVerbosity() > 1) {
        for (auto it = vars.begin(); it != vars.end(); ++it) {
            if (it.key() == QLatin1String(kPeerVariable))
                continue;
            const QString value =
                it.key() == QLatin1String("sid") ? QStringLiteral("***") : it.value();
            limitedLog("query variable", 2, "%1 : %2", it.key(), value);
        }
    }
}

QString handler::relativePath(const std::string& path) const {
    std::string base = m_address.path();
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    if (base.empty())
        return QString::fromStdString(path);
    if (path.compare(0, base.size(), base) != 0 ||
        (path.size() > base.size() && path[base.size()] != '/'))
        return QString();
    const std::string rest = path.substr(base.size());
    return QString::fromStdString(rest.empty() ? "/" : rest);
}

std::string handler::render(const HttpRequest& request,
                            const std::function<std::string(const std::string&)>& shown) const {
    const auto show = [&](const std::string& part) { return shown ? shown(part) : part; };
    std::string text = show(request.method) + " " + show(request.target) + " HTTP/" +
                       std::to_string(request.version / 10) + "." +
                       std::to_string(request.version % 10) + "\r\n";
    for (const auto& [name, value] : request.headers)
        text += show(name) + ": " + show(value) + "\r\n";
    text += "\r\n";
    text += show(std::string(request.body.constData(), std::size_t(request.body.size())));
    return text;
}

// clang-format off
const handler::GetRoute handler::s_getRoutes[] = {
    {"/data",              std::nullopt, &handler::replyData},
    {"/download/program/", HttpLane::Io, &handler::replyProgram},
    {"/cam0",              HttpLane::Io, &handler::replyCamera},
    {"",                   HttpLane::Io, &handler::replyStaticFile},
};
// clang-format on

const handler::GetRoute& handler::getRoute(const QString& path) {
    // The last route's empty prefix takes every path: the search always ends on a route.
    return *std::find_if(std::begin(s_getRoutes), std::end(s_getRoutes), [&](const GetRoute& r) {
        return path.startsWith(QLatin1String(r.prefix));
    });
}

HttpLane handler::laneOf(const ReadRow* row) {
    if (!row || row->quick)
        return HttpLane::Io;
    return row->deferred() ? HttpLane::Slow : HttpLane::Worker;
}

HttpLane handler::laneOf(const WriteRow* row) {
    if (!row)
        return HttpLane::Io;
    return row->deferred() ? HttpLane::Slow : HttpLane::Worker;
}

HttpRoute handler::route(const HttpRequest& head) {
    HttpRoute route;
    route.lane = HttpLane::Io;
    const bool write = head.method == "PUT" || head.method == "POST";
    if (head.method == "DELETE") {
        route.lane = HttpLane::Worker;
        route.answer = [this](HttpRequest& request) { return handle_delete(request); };
        return route;
    }
    if (!write && head.method != "GET") {
        route.answer = [](HttpRequest&) {
            HttpReply reply{405, {}, {}};
            reply.fields.emplace_back("Allow", "GET, PUT, POST, DELETE");
            return reply;
        };
        return route;
    }
    std::pair<std::string, std::string> parts;
    try {
        parts = targetParts(head.target);
    } catch (...) {
        // A target that cannot be parsed: as a handler that throws answers.
        route.answer = [write](HttpRequest&) {
            return write ? HttpReply{400, {}, {}, {}} : fileError();
        };
        return route;
    }
    QMap<QString, QString> variables = queryVariables(parts.second);
    const QString sid = variables.value(QStringLiteral("sid"));
    if (sid.size() > AccessManager::kMaxSessionIdChars) {
        route.answer = [](HttpRequest&) {
            return textReply(400, "BAD REQUEST: session id (sid) longer than " +
                                      std::to_string(AccessManager::kMaxSessionIdChars) +
                                      " characters");
        };
        return route;
    }
    auto resolved = std::make_shared<Resolved>();
    const QString& path = resolved->path = relativePath(parts.first);
    const QString peer = QString::fromStdString(head.peer);
    variables.insert(QLatin1String(kPeerVariable), peer);
    AccessManager* access = AccessManager::singleton();
    const AccessManager::Role_t role = access ? access->role(sid) : AccessManager::Guest;
    resolved->role = role;
    // The standing is what the session proved by a password: the default role is every
    // stranger's (with no passwords configured, everyone is admin), so it stands as a guest's;
    // else 256 strangers' idle connections would keep every place.
    route.rank = access && role > access->defaultRole() ? int(role) : 0;
    route.session = sid.toStdString();
    resolved->variables = std::move(variables);
    if (write) {
        if (!path.isEmpty())
            resolved->write = m_dataHandler->writeRow(path, role);
        route.lane = laneOf(resolved->write);
        const qint64 bytes = resolved->write ? resolved->write->maxBody : 0;
        route.maxBody = bytes > 0 ? std::uint64_t(bytes) : 0;
        if (access && path == QLatin1String("/data/login")) {
            const auto turn = access->scheduleLogin(access->throttleKey(sid, peer));
            if (!turn) {
                // Its address's turns are taken for longer than a login waits: refused unread.
                limitedLog("login refused, too many from", 0, "login refused, too many from %1",
                           peer);
                route.lane = HttpLane::Io;
                route.answer = [](HttpRequest&) {
                    return HttpReply{200, kJson, AccessManager::refusedLogin().toStdString(), {}};
                };
                return route;
            }
            route.hold = turn->wait;
            route.place = turn->place;
        }
        route.answer = [this, resolved](HttpRequest& request) {
            return handle_put(request, *resolved);
        };
    } else {
        if (!path.isEmpty()) {
            resolved->get = &getRoute(path);
            if (resolved->get->lane) {
                route.lane = *resolved->get->lane;
            } else {
                resolved->read = m_dataHandler->readRow(path, role);
                route.lane = laneOf(resolved->read);
            }
        }
        route.answer = [this, resolved](HttpRequest& request) {
            return handle_get(request, *resolved);
        };
    }
    route.refusal = [write](const HttpRequest& request) {
        limitedLog("Error: script requests refused, too many waiting:", 0,
                   "Error: script requests refused, too many waiting: %1", request.target);
        // As the dispatcher answers a request the script gate refuses.
        return HttpReply{write ? 400u : 200u, kJson, {}, {}};
    };
    return route;
}

HttpReply handler::handle_get(const HttpRequest& request, const Resolved& resolved) {
    try {
        if (logVerbosity() > 2)
            limitedLog("request", 3, "%1", maskSessionIds(QString::fromStdString(render(request))));
        if (!resolved.get)
            return HttpReply{404, {}, {}, {}};
        limitedLog("request path", 2, "%1", resolved.path);
        logVariables(resolved.variables);
        return (this->*resolved.get->reply)(resolved);
    } catch (...) {
        return fileError();
    }
}

HttpReply handler::replyData(const Resolved& resolved) {
    const QByteArray json =
        m_dataHandler->data(resolved.read, resolved.path, resolved.variables, resolved.role);
    limitedLog("reply", 3, "%1", json);
    return HttpReply{200, kJson, bodyText(json), {}};
}

HttpReply handler::replyProgram(const Resolved& resolved) {
    QString name = resolved.path;
    name.remove(QStringLiteral("/download/program/"));
    name = QString::fromStdString(uri::decode(name.toStdString()));
    QString folder = configValue(QStringLiteral("Tavisto/programpath"), QString());
    if (folder.isEmpty())
        folder = QString::fromLatin1(kDefaultProgramPath);
    const QString file = namedFileIn(folder, name);
    if (file.isEmpty()) {
        limitedLog("Error: no program", 1, "Error: no program \"%1\" in %2", name, folder);
        return fileError();
    }
    return fileReply(file, "application/octet-stream");
}

HttpReply handler::replyCamera(const Resolved& resolved) {
    if (resolved.role <= AccessManager::Guest)
        return replyStaticFile(resolved);
    MyCamera* camera = MyCamera::singleton();
    if (!camera || !camera->isNewImageAvailable(nullptr))
        return textReply(500, "No camera connected");
    constexpr unsigned int kSize = 0xFFFFF;
    std::vector<unsigned char> buffer(kSize, 0);
    unsigned char* data = buffer.data();
    unsigned int width = 0, height = 0, numBytes = 0;
    camera->getImage(&data, kSize, &width, &height, &numBytes);
    if (width != 0 || numBytes == 0 || numBytes > kSize)
        return textReply(500, "No jpeg image available");
    return HttpReply{
        200, "image/jpeg", std::string(reinterpret_cast<const char*>(buffer.data()), numBytes), {}};
}

HttpReply handler::replyStaticFile(const Resolved& resolved) {
    const QString& path = resolved.path;
    if (m_resourcePath.isEmpty()) {
        limitedLog("Error: no resource path for", 1, "Error: no resource path for %1", path);
        return fileError();
    }
    const QString wanted = path == QLatin1String("/") ? QStringLiteral("/index.html") : path;
    const QString file = fileUnder(m_resourcePath, wanted);
    if (file.isEmpty()) {
        limitedLog("Error: no file", 1, "Error: no file %1 under %2", path, m_resourcePath);
        return fileError();
    }
    return fileReply(file, contentTypeForSuffix(suffixOf(path)));
}

HttpReply handler::handle_put(const HttpRequest& request, const Resolved& resolved) {
    try {
        logVariables(resolved.variables);
        QByteArray out;
        const bool ok = m_dataHandler->setData(resolved.write, resolved.path, resolved.variables,
                                               request.body, out);
        return HttpReply{ok ? 200u : 400u, kJson, bodyText(out), {}};
    } catch (...) {
        return HttpReply{400, {}, {}, {}};
    }
}

HttpReply handler::handle_delete(const HttpRequest& request) {
    try {
        // The one parse of a DELETE's target (its route needs none): its query variables are
        // logged as a GET's are, and a target that cannot be parsed is answered 500.
        getHttpVars(request);
        const std::string text = render(request);
        // Each part escaped as the log writes it and cut as a log field is.
        echoToStandardOutput(render(request, [](const std::string& part) {
            zel::valdrimo::daemons::EscapeOptions options;
            options.maxChars = kLogFieldChars;
            return zel::valdrimo::daemons::escapeText(
                       maskSessionIds(QString::fromUtf8(
                           part.data(),
                           int(std::min<std::size_t>(part.size(), 4 * kLogFieldChars + 4)))),
                       options)
                .toStdString();
        }));
        return textReply(200, text);
    } catch (...) {
        return HttpReply{500, {}, {}, {}};
    }
}
