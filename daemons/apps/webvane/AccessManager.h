#pragma once
// Sessions and roles. A client names its session itself, in the query variable "sid"; an
// identifier that logged in holds the role it logged in to, every other one the default role,
// which follows from the configured passwords (none: admin; only the administrator's: operator;
// both: guest). Entries never expire and are lost when the process ends.
//
// role(), login() and setData() run on the HTTP worker threads, several at a time; each takes
// the mutex for its whole work.

#include "utils.h"

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

class AccessManager : public QObject, public Singleton<AccessManager> {
public:
    enum Role_t : int { Guest = 0, Operator = 1, Admin = 2 };

    // Fixes the default role from "Login/administrator" and "Login/operator".
    AccessManager();

    Role_t role(const QString& sid) const;
    Role_t defaultRole() const { return m_defaultRole; }
    // Logs sid in to role with password; returns the role the session holds afterwards as the
    // client is told it: the requested one, or the default role when the request was at most
    // the default (which logs sid out) or the password was wrong (which leaves sid's entry).
    Role_t login(const QString& sid, Role_t role, const QString& password);
    // PUT/POST /data/login: body {"role": ..., "password": ...}; out {"message", "success"}.
    // "success" is false for invalid JSON, a wrong password and a request without "sid" (which
    // is refused, so that no login raises the requests that carry no session id). Always true.
    bool setData(const QByteArray& body, const QMap<QString, QString>& variables, QByteArray& out);

    // "guest", "operator" or "admin".
    static QString roleName(int role);

private:
    mutable QMutex m_mutex;
    QMap<QString, Role_t> m_sessions;
    Role_t m_defaultRole = Guest;
};
