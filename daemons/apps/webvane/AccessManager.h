#pragma once
// Sessions and roles. A client names its session itself, in the query variable "sid"; an
// identifier that logged in holds the role it logged in to, every other one the default role,
// which follows from the configured passwords (none: admin; only the administrator's: operator;
// both: guest). Entries never expire and are lost when the process ends.
//
// Bounds: an identifier is at most kMaxSessionIdChars long (the HTTP side answers a longer one
// with 400 before it comes here; login() refuses one), and the table holds at most kMaxSessions
// entries, so at most their product of characters. A login to a table that is full takes the
// place of the entry logged in longest ago among those of its role or below, and is refused
// when there is none, so that no operator login pushes an administrator out.
//
// Failed logins are throttled by the client's address: each one from an address makes the next
// login from it wait longer (loginDelay(), doubling from kFirstLoginDelay up to kMaxLoginDelay),
// until kLoginQuiet passes without one. The wait is the connection layer's, on no thread. A
// successful login to a role above guest is always logged, with the client's address.
//
// role(), login(), loginDelay() and setData() run on the HTTP threads, several at a time; each
// takes the mutex for its whole work (the I/O threads call role() and loginDelay(), which hold
// it only for a lookup).

#include "utils.h"

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

#include <chrono>

// The name under which the HTTP side adds the client's address to a request's variables: no
// query can name it, as a query's name ends at its first "=".
constexpr char kPeerVariable[] = "=peer";

class AccessManager : public QObject, public Singleton<AccessManager> {
public:
    enum Role_t : int { Guest = 0, Operator = 1, Admin = 2 };
    static constexpr int kMaxSessionIdChars = 128;
    static constexpr int kMaxSessions = 1024;
    static constexpr std::chrono::milliseconds kFirstLoginDelay{20};
    static constexpr std::chrono::milliseconds kMaxLoginDelay{1000};
    static constexpr std::chrono::seconds kLoginQuiet{60};
    static constexpr int kMaxThrottledPeers = 4096;

    // Fixes the default role from "Login/administrator" and "Login/operator".
    AccessManager();

    Role_t role(const QString& sid) const;
    Role_t defaultRole() const { return m_defaultRole; }
    // Logs sid in to role with password; returns the role the session holds afterwards as the
    // client is told it: the requested one, or the default role when the request was at most
    // the default (which logs sid out) or the password was wrong (which leaves sid's entry).
    Role_t login(const QString& sid, Role_t role, const QString& password);
    // How long a login from peer waits before its password is looked at.
    std::chrono::milliseconds loginDelay(const QString& peer) const;
    // PUT/POST /data/login: body {"role": ..., "password": ...}; out {"message", "success"}.
    // The client's address is the variable kPeerVariable.
    // "success" is false for invalid JSON, a wrong password and a request without "sid" (which
    // is refused, so that no login raises the requests that carry no session id). Always true.
    bool setData(const QByteArray& body, const QMap<QString, QString>& variables, QByteArray& out);

    // "guest", "operator" or "admin".
    static QString roleName(int role);

    std::size_t sessionCount() const;

private:
    struct Entry {
        Role_t role = Guest;
        qint64 since = 0; // login order
    };
    struct Failures {
        int count = 0;
        std::chrono::steady_clock::time_point last;
    };
    // Whether sid may take an entry of role, making room when the table is full; under the mutex.
    bool roomFor(const QString& sid, Role_t role);
    void failed(const QString& peer);

    mutable QMutex m_mutex;
    QMap<QString, Entry> m_sessions;
    qint64 m_logins = 0;
    QMap<QString, Failures> m_failures; // by client address
    Role_t m_defaultRole = Guest;
};
