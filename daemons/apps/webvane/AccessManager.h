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
// Logins are throttled against password guessing, by the client's address whatever its
// connections (scheduleLogin()): the logins of one address take turns at least kLoginSpacing
// apart (at most 50 a second), and each failure makes the next turn after it wait longer
// (doubling from kFirstLoginDelay up to kMaxLoginDelay) until kLoginQuiet passes without one. A
// login whose turn would come later than kMaxLoginWait is refused at once, unread, so that a
// flood of them holds no connection. The wait is the connection layer's, on no thread. A login
// is in the throttle's hands from its turn given until its turn comes, and from its request
// complete (held, its connection keeping its place) until its answer is written: one count, its
// place (LoginTurn::place). At most kMaxWaitingLogins are in its hands at once, whatever their
// addresses, so that logins never fill the connections: one more whose turn would come later is
// refused unread, one whose turn is now is answered without keeping its place. Against guessing
// from many addresses, failed logins of all addresses together have a budget of
// kFailedLoginsPerSecond: while a second's budget is spent, a login's turn is in the next second,
// and one whose password would pass the budget is refused without being looked at. Addresses
// without failures on record keep kFreshLoginReserve of the budget (and of the logins' places), so
// that the administrator from a fresh address still gets in during a flood from many; an address
// refused counts as one that failed. A session signed in by a password takes turns of its own
// instead of its address's (throttleKey()), and no place: its connections keep theirs within its
// session's share, where one whose login waits for its turn counts as idle (Admission.h). The
// table of addresses holds kMaxThrottledPeers, the one heard from longest ago making room. A
// successful login to a role above guest is always logged, with the client's address.
//
// role(), login(), scheduleLogin() and setData() run on the HTTP threads, several at a time;
// each takes the mutex for its whole work (the I/O threads call role() and scheduleLogin(),
// which hold it only for a lookup). A login's place is kept and given back on any thread, and
// may outlive the manager.

#include "KeptPlace.h"
#include "utils.h"

#include <QHash>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>

// The name under which the HTTP side adds the client's address to a request's variables: no
// query can name it, as a query's name ends at its first "=".
constexpr char kPeerVariable[] = "=peer";

class AccessManager : public QObject, public Singleton<AccessManager> {
public:
    enum Role_t : int { Guest = 0, Operator = 1, Admin = 2 };
    static constexpr int kMaxSessionIdChars = 128;
    static constexpr int kMaxSessions = 1024;
    static constexpr std::chrono::milliseconds kLoginSpacing{20};
    static constexpr std::chrono::milliseconds kFirstLoginDelay{20};
    static constexpr std::chrono::milliseconds kMaxLoginDelay{1000};
    static constexpr std::chrono::milliseconds kMaxLoginWait{2000};
    static constexpr std::chrono::seconds kLoginQuiet{60};
    static constexpr int kFailedLoginsPerSecond = 200;
    static constexpr int kFreshLoginReserve = 20;
    static constexpr int kMaxThrottledPeers = 16384;
    static constexpr std::size_t kMaxWaitingLogins = 64;

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Fixes the default role from "Login/administrator" and "Login/operator". clock: the time
    // the throttle goes by (tests set their own).
    explicit AccessManager(Clock clock = std::chrono::steady_clock::now);

    Role_t role(const QString& sid) const;
    Role_t defaultRole() const { return m_defaultRole; }
    // Logs sid in to role with password; returns the role the session holds afterwards as the
    // client is told it: the requested one, or the default role when the request was at most
    // the default (which logs sid out) or the password was wrong (which leaves sid's entry).
    Role_t login(const QString& sid, Role_t role, const QString& password);
    // A login's turn: how long it waits before its password is looked at, and its place among
    // the kMaxWaitingLogins, held by its connection until the answer is written (none for a
    // signed-in session's login).
    struct LoginTurn {
        std::chrono::milliseconds wait{0};
        std::shared_ptr<KeptPlace> place;
    };
    // Takes the next turn for a login of key (throttleKey()); nothing when its turn would come
    // later than kMaxLoginWait, or later than now with every place taken (the login is then
    // refused, unread, with refusedLogin()).
    std::optional<LoginTurn> scheduleLogin(const QString& key);
    // Whose turns a login of sid from peer takes: a session that holds a role above the default
    // has turns of its own (so that it can log out or change its role while a guesser behind its
    // address takes every turn of that address); any other login takes its address's.
    QString throttleKey(const QString& sid, const QString& peer) const;
    // The reply to a login refused unread: {"message", "success": false}.
    static QByteArray refusedLogin();
    // PUT/POST /data/login: body {"role": ..., "password": ...}; out {"message", "success"}.
    // The client's address is the variable kPeerVariable.
    // "success" is false for invalid JSON, a wrong password, a request without "sid" (which
    // is refused, so that no login raises the requests that carry no session id) and a login
    // over the budget of failed logins (refused unread). Always true.
    bool setData(const QByteArray& body, const QMap<QString, QString>& variables, QByteArray& out);

    // "guest", "operator" or "admin".
    static QString roleName(int role);

    std::size_t sessionCount() const;

private:
    struct Entry {
        Role_t role = Guest;
        qint64 since = 0; // login order
    };
    // An address's logins: its failures and its next turn.
    struct Peer {
        int failures = 0;
        std::chrono::steady_clock::time_point lastFailure;
        std::chrono::steady_clock::time_point nextTurn;
        std::list<QString>::iterator age; // its place in m_peerAges
    };
    // Whether sid may take an entry of role, making room when the table is full; under the mutex.
    bool roomFor(const QString& sid, Role_t role);
    // peer's record, made (the one heard from longest ago making room) or moved to the newest;
    // failures older than kLoginQuiet forgotten. Under the mutex.
    Peer& peerRecord(const QString& peer, std::chrono::steady_clock::time_point now);
    // Takes one failure of the second's budget for a login from peer; false when it is spent for
    // such an address (which then counts as one that failed). Under the mutex.
    bool takeFromBudget(const QString& peer, std::chrono::steady_clock::time_point now);
    // The failures a second that addresses with (or without) failures on record may use.
    static int budgetFor(bool failedBefore);
    static void failed(Peer& record, std::chrono::steady_clock::time_point now);
    // The logins in the throttle's hands, shared with their places.
    struct Places;
    class Place;

    const Clock m_clock;
    mutable QMutex m_mutex;
    QMap<QString, Entry> m_sessions;
    qint64 m_logins = 0;
    QHash<QString, Peer> m_peers;  // by client address
    std::list<QString> m_peerAges; // the addresses, heard from longest ago first
    const std::shared_ptr<Places> m_places;
    std::chrono::steady_clock::time_point m_budgetSecond; // the second the budget counts
    int m_budgetUsed = 0;                                 // failures (and logins pending) in it
    Role_t m_defaultRole = Guest;
};
