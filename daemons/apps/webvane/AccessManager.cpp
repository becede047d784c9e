#include "AccessManager.h"

#include "AdminUtil.h"
#include "configuration.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

AccessManager::AccessManager() {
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

std::size_t AccessManager::sessionCount() const {
    QMutexLocker lock(&m_mutex);
    return std::size_t(m_sessions.size());
}

std::chrono::milliseconds AccessManager::loginDelay(const QString& peer) const {
    QMutexLocker lock(&m_mutex);
    const auto it = m_failures.constFind(peer);
    if (it == m_failures.constEnd() || it->count == 0 ||
        std::chrono::steady_clock::now() - it->last > kLoginQuiet)
        return std::chrono::milliseconds(0);
    const int doublings = std::min(it->count - 1, 16);
    return std::min(kMaxLoginDelay, kFirstLoginDelay * (1 << doublings));
}

void AccessManager::failed(const QString& peer) {
    const auto now = std::chrono::steady_clock::now();
    auto it = m_failures.find(peer);
    if (it == m_failures.end()) {
        if (m_failures.size() >= kMaxThrottledPeers) {
            // The one quiet longest goes; it would be forgotten first anyway.
            auto oldest = m_failures.begin();
            for (auto f = m_failures.begin(); f != m_failures.end(); ++f) {
                if (f->last < oldest->last)
                    oldest = f;
            }
            m_failures.erase(oldest);
        }
        it = m_failures.insert(peer, Failures{});
    }
    if (now - it->last > kLoginQuiet)
        it->count = 0;
    it->count = std::min(it->count + 1, 1000);
    it->last = now;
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
        result = login(sid, requested, object.value(QStringLiteral("password")).toString());
        message = QStringLiteral("Logged in as %1").arg(roleName(result));
        // A result below the request is a wrong password.
        success = result >= requested;
        if (!success) {
            QMutexLocker lock(&m_mutex);
            failed(peer);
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
