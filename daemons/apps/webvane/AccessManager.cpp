#include "AccessManager.h"

#include "AdminUtil.h"
#include "configuration.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

#include <mutex>
#include <set>

namespace {
// The start of a signed-in session's throttle key; no address begins with it.
const QString kSessionKey = QStringLiteral("=session ");

QString tooManyLogins() {
    return QStringLiteral("Error: AccessManager::setData - too many logins, try again later");
}
} // namespace

struct AccessManager::Places {
    explicit Places(Clock c) : clock(std::move(c)) {}
    // The logins in the throttle's hands, within room.
    bool full(std::size_t room) const { return waiting.size() + kept >= room; }
    // Turns come by now are no longer waited for. Under the mutex.
    void forgetPast(std::chrono::steady_clock::time_point now) {
        waiting.erase(waiting.begin(), waiting.upper_bound(now));
    }

    const Clock clock;
    std::mutex mutex;                                             // taken after the manager's
    std::multiset<std::chrono::steady_clock::time_point> waiting; // turns still to come
    std::size_t kept = 0; // logins complete, their answers not written yet
};

// Counted while its turn is to come, and once kept until it goes; room is its address's share.
class AccessManager::Place final : public KeptPlace {
public:
    Place(std::shared_ptr<Places> places, std::size_t room,
          std::optional<std::chrono::steady_clock::time_point> turn)
        : m_places(std::move(places)), m_room(room), m_turn(turn) {}
    ~Place() override {
        std::lock_guard<std::mutex> lock(m_places->mutex);
        if (m_kept)
            --m_places->kept;
        else
            forgetTurn();
    }
    bool keep() override {
        std::lock_guard<std::mutex> lock(m_places->mutex);
        if (m_kept)
            return true;
        m_places->forgetPast(m_places->clock());
        // A turn still to come was counted already: its place passes to the answer.
        if (!forgetTurn() && m_places->full(m_room))
            return false;
        ++m_places->kept;
        m_kept = true;
        return true;
    }

private:
    // Takes its turn out of those waited for; false when it is there no more (come, or none).
    // Turns of the same time come together, so any of them may go. Under the mutex.
    bool forgetTurn() {
        if (!m_turn)
            return false;
        const auto it = m_places->waiting.find(*m_turn);
        m_turn.reset();
        if (it == m_places->waiting.end())
            return false;
        m_places->waiting.erase(it);
        return true;
    }

    const std::shared_ptr<Places> m_places;
    const std::size_t m_room;
    std::optional<std::chrono::steady_clock::time_point> m_turn; // while it may be waited for
    bool m_kept = false;
};

AccessManager::AccessManager(Clock clock)
    : m_clock(std::move(clock)), m_places(std::make_shared<Places>(m_clock)) {
    if (configValue(QStringLiteral("Login/administrator"), QString()).isEmpty())
        m_defaultRole = Admin;
    else if (configValue(QStringLiteral("Login/operator"), QString()).isEmpty())
        m_defaultRole = Operator;
    else
        m_defaultRole = Guest;
}

AccessManager::Role_t AccessManager::role(const QString& sid) const {
    QMutexLocker lock(&m_mutex);
    const auto it = m_sessions.constFind(sid);
    return it == m_sessions.constEnd() ? m_defaultRole : it->role;
}

QString AccessManager::throttleKey(const QString& sid, const QString& peer) const {
    return role(sid) > m_defaultRole ? kSessionKey + sid : peer;
}

std::size_t AccessManager::sessionCount() const {
    QMutexLocker lock(&m_mutex);
    return std::size_t(m_sessions.size());
}

AccessManager::Peer& AccessManager::peerRecord(const QString& peer,
                                               std::chrono::steady_clock::time_point now) {
    auto it = m_peers.find(peer);
    if (it == m_peers.end()) {
        if (m_peers.size() >= kMaxThrottledPeers) {
            m_peers.remove(m_peerAges.front());
            m_peerAges.pop_front();
        }
        m_peerAges.push_back(peer);
        it = m_peers.insert(peer, Peer{});
        it->age = std::prev(m_peerAges.end());
    } else {
        m_peerAges.splice(m_peerAges.end(), m_peerAges, it->age);
    }
    if (it->failures > 0 && now - it->lastFailure > kLoginQuiet)
        it->failures = 0;
    return *it;
}

std::optional<AccessManager::LoginTurn> AccessManager::scheduleLogin(const QString& key) {
    QMutexLocker lock(&m_mutex);
    const auto now = m_clock();
    Peer& record = peerRecord(key, now);
    const bool failedBefore = record.failures > 0;
    const std::chrono::milliseconds delay =
        record.failures == 0
            ? std::chrono::milliseconds(0)
            : std::min(kMaxLoginDelay, kFirstLoginDelay * (1 << std::min(record.failures - 1, 16)));
    auto turn = std::max(now + delay, record.nextTurn);
    // While this second's budget of failed logins is spent for such an address, its turn is in
    // the next second.
    if (now - m_budgetSecond < std::chrono::seconds(1) && m_budgetUsed >= budgetFor(failedBefore))
        turn = std::max(turn, m_budgetSecond + std::chrono::seconds(1));
    // Refused unread; the address counts as one that failed.
    const auto refuse = [&] {
        failed(record, now);
        return std::nullopt;
    };
    if (turn - now > kMaxLoginWait)
        return refuse();
    LoginTurn given;
    given.wait = std::chrono::ceil<std::chrono::milliseconds>(turn - now);
    // A signed-in session's connections keep their places within its share (a login waiting for
    // its turn as an idle one): its logins take none of the places that bound the strangers'.
    if (!key.startsWith(kSessionKey)) {
        const std::size_t room =
            failedBefore ? kMaxWaitingLogins - kFreshLoginReserve : kMaxWaitingLogins;
        std::lock_guard<std::mutex> places(m_places->mutex);
        m_places->forgetPast(now);
        std::optional<std::chrono::steady_clock::time_point> waits;
        if (turn > now) {
            if (m_places->full(room))
                return refuse();
            m_places->waiting.insert(turn);
            waits = turn;
        }
        given.place = std::make_shared<Place>(m_places, room, waits);
    }
    record.nextTurn = turn + std::max(kLoginSpacing, delay);
    return given;
}

int AccessManager::budgetFor(bool failedBefore) {
    return failedBefore ? kFailedLoginsPerSecond - kFreshLoginReserve : kFailedLoginsPerSecond;
}

void AccessManager::failed(Peer& record, std::chrono::steady_clock::time_point now) {
    record.failures = std::min(record.failures + 1, 1000);
    record.lastFailure = now;
}

bool AccessManager::takeFromBudget(const QString& peer, std::chrono::steady_clock::time_point now) {
    if (now - m_budgetSecond >= std::chrono::seconds(1)) {
        m_budgetSecond = now;
        m_budgetUsed = 0;
    }
    Peer& record = peerRecord(peer, now);
    if (m_budgetUsed >= budgetFor(record.failures > 0)) {
        failed(record, now);
        return false;
    }
    ++m_budgetUsed;
    return true;
}

QByteArray AccessManager::refusedLogin() {
    QJsonObject reply;
    reply.insert(QStringLiteral("message"), tooManyLogins());
    reply.insert(QStringLiteral("success"), false);
    return toJson(reply);
}

bool AccessManager::roomFor(const QString& sid, Role_t role) {
    if (m_sessions.contains(sid) || m_sessions.size() < kMaxSessions)
        return true;
    auto oldest = m_sessions.end();
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        if (it->role <= role && (oldest == m_sessions.end() || it->since < oldest->since))
            oldest = it;
    }
    if (oldest == m_sessions.end())
        return false;
    m_sessions.erase(oldest);
    return true;
}

AccessManager::Role_t AccessManager::login(const QString& sid, Role_t role,
                                           const QString& password) {
    QMutexLocker lock(&m_mutex);
    if (m_defaultRole >= role) {
        m_sessions.remove(sid);
        return m_defaultRole;
    }
    const char* key = role == Operator ? "Login/operator"
                      : role == Admin  ? "Login/administrator"
                                       : nullptr;
    if (!key) {
        m_sessions.remove(sid);
        return m_defaultRole;
    }
    if (password == configValue(QString::fromLatin1(key), QString()) &&
        sid.size() <= kMaxSessionIdChars && roomFor(sid, role)) {
        m_sessions.insert(sid, Entry{role, ++m_logins});
        return role;
    }
    return m_defaultRole;
}

bool AccessManager::setData(const QByteArray& body, const QMap<QString, QString>& variables,
                            QByteArray& out) {
    QString message;
    bool success = false;
    Role_t result = Guest;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    const QString sid = variables.value(QStringLiteral("sid"));
    const QString peer = variables.value(QLatin1String(kPeerVariable));
    const QString key = throttleKey(sid, peer);
    if (error.error != QJsonParseError::NoError) {
        message = QStringLiteral("Error: AccessManager::setData - Invalid JSON: %1")
                      .arg(error.errorString());
    } else if (sid.isEmpty()) {
        message = QStringLiteral("Error: AccessManager::setData - no session id (sid)");
    } else {
        const QJsonObject object = doc.object();
        const QString roleText = object.value(QStringLiteral("role")).toString();
        const Role_t requested = roleText == QLatin1String("admin")      ? Admin
                                 : roleText == QLatin1String("operator") ? Operator
                                                                         : Guest;
        // A password is looked at only within the budget of failed logins; one that is right
        // gives its share back.
        bool admitted = true;
        if (requested > m_defaultRole) {
            QMutexLocker lock(&m_mutex);
            admitted = takeFromBudget(key, m_clock());
        }
        if (!admitted) {
            message = tooManyLogins();
        } else {
            result = login(sid, requested, object.value(QStringLiteral("password")).toString());
            message = QStringLiteral("Logged in as %1").arg(roleName(result));
            // A result below the request is a wrong password.
            success = result >= requested;
            QMutexLocker lock(&m_mutex);
            const auto now = m_clock();
            if (!success) {
                failed(peerRecord(key, now), now);
            } else if (requested > m_defaultRole &&
                       now - m_budgetSecond < std::chrono::seconds(1) && m_budgetUsed > 0) {
                --m_budgetUsed;
            }
        }
    }
    // Who gained a role by a password is always on record, whatever the failures around it.
    if (success && result > Guest && result > m_defaultRole)
        adminLog(QStringLiteral("%1 (from %2)").arg(message, logField(peer)), 0);
    else
        limitedLog("login", 0, "%1", message);
    QJsonObject reply;
    reply.insert(QStringLiteral("message"), message);
    reply.insert(QStringLiteral("success"), success);
    out = toJson(reply);
    return true;
}

QString AccessManager::roleName(int role) {
    switch (role) {
    case Operator:
        return QStringLiteral("operator");
    case Admin:
        return QStringLiteral("admin");
    default:
        return QStringLiteral("guest");
    }
}
