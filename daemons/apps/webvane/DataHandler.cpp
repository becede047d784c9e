/*
 * Each request is resolved to the first row of the table whose path matches and whose gate admits
 * the request's role, and is then answered through that row, at once or by a deferred function.
 * The table is checked before it is stored, so a dispatcher never holds a table it cannot serve.
 * The blocking forms data() and setData() wrap the callback of the later forms in a promise and
 * wait on its future.
 */
#include "DataHandler.h"

#include "AdminUtil.h"
#include "utils.h"

#include <algorithm>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>

namespace {
// Operator admits any role that compares above Guest, and Admin only the Admin role itself. The
// final return false covers a gate value outside the enum.
bool gateHolds(RouteGate gate, RequestRole role) {
    switch (gate) {
    case RouteGate::None:
        return true;
    case RouteGate::Operator:
        return role > AccessManager::Guest;
    case RouteGate::Admin:
        return role == AccessManager::Admin;
    }
    return false;
}

// This runs while m_routes is being initialised, so a broken table throws out of the constructor
// and no dispatcher is ever made with it.
RouteTable servable(RouteTable table) {
    const QString problem = routeTableProblem(table);
    if (!problem.isEmpty())
        throw std::invalid_argument("data routes: " + problem.toStdString());
    return table;
}
} // namespace

DataHandler::DataHandler() : DataHandler(dataRoutes()) {}

DataHandler::DataHandler(RouteTable table) : m_routes(servable(std::move(table))) {}

DataHandler::~DataHandler() = default;

namespace {
// Whether a GET of path can reach row (its gate aside).
bool reaches(const ReadRow& row, const QString& path) {
    // A Prefix row also reaches the bare prefix: "/data/servicestatus/" and
    // "/data/servicestatus/ssh" both reach the row for "/data/servicestatus/".
    return row.match == RouteMatch::Equals ? path == row.path : path.startsWith(row.path);
}
} // namespace

const ReadRow* DataHandler::readRow(const QString& path, RequestRole role) const {
    // A row whose gate fails is skipped rather than ending the search, so a later row for the same
    // path can still answer a role the earlier one refuses.
    for (const ReadRow& row : m_routes.reads) {
        if (reaches(row, path) && gateHolds(row.gate, role))
            return &row;
    }
    return nullptr;
}

const WriteRow* DataHandler::writeRow(const QString& path, RequestRole role) const {
    for (const WriteRow& row : m_routes.writes) {
        if (path == row.path && gateHolds(row.gate, role))
            return &row;
    }
    return nullptr;
}

void DataHandler::dataLater(const ReadRow* row, const QString& path, const HttpVariables& variables,
                            RequestRole role, ReadReply reply) const {
    limitedLog("DataHandler::data with path", 2, "DataHandler::data with path %1", path);
    if (!row) {
        limitedLog("invalid --", 0, "invalid -- %1", path);
        reply(QByteArray());
    } else if (row->deferred()) {
        row->readLater(path, variables, role, std::move(reply));
    } else {
        reply(row->read(path, variables, role));
    }
}

void DataHandler::setDataLater(const WriteRow* row, const QString& path,
                               const HttpVariables& variables, const QByteArray& body,
                               WriteReply reply) const {
    // The login body holds a password.
    limitedLog("DataHandler::setData with path", 2, "DataHandler::setData with path %1 and data %2",
               path, path == QLatin1String("/data/login") ? QByteArray("***") : body);
    if (!row) {
        limitedLog("Error: DataHandler::setData with path", 0,
                   "Error: DataHandler::setData with path %1", path);
        reply(false, QByteArray());
    } else if (row->deferred()) {
        row->writeLater(body, variables, std::move(reply));
    } else {
        QByteArray out;
        const bool ok = row->write(body, variables, out);
        reply(ok, out);
    }
}

QByteArray DataHandler::data(const ReadRow* row, const QString& path,
                             const HttpVariables& variables, RequestRole role) const {
    // The promise sits behind a shared_ptr because std::function needs a copyable callable and a
    // promise cannot be copied. get() blocks until the row replies, so this relies on the reply
    // being called exactly once; a second set_value would throw std::future_error.
    auto answer = std::make_shared<std::promise<QByteArray>>();
    std::future<QByteArray> json = answer->get_future();
    dataLater(row, path, variables, role,
              [answer](const QByteArray& text) { answer->set_value(text); });
    return json.get();
}

bool DataHandler::setData(const WriteRow* row, const QString& path, const HttpVariables& variables,
                          const QByteArray& body, QByteArray& out) const {
    auto answer = std::make_shared<std::promise<std::pair<bool, QByteArray>>>();
    std::future<std::pair<bool, QByteArray>> reply = answer->get_future();
    setDataLater(row, path, variables, body, [answer](bool ok, const QByteArray& text) {
        answer->set_value({ok, text});
    });
    const std::pair<bool, QByteArray> result = reply.get();
    // out is written only after the wait, so the caller never sees a partial reply.
    out = result.second;
    return result.first;
}

QByteArray DataHandler::data(const QString& path, const HttpVariables& variables) const {
    // The same role is used both to find the row and to read through it.
    const RequestRole role = sessionRole(variables);
    return data(readRow(path, role), path, variables, role);
}

bool DataHandler::setData(const QString& path, const HttpVariables& variables,
                          const QByteArray& body, QByteArray& out) const {
    return setData(writeRow(path, sessionRole(variables)), path, variables, body, out);
}
