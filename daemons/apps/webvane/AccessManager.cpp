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
    return m_sessions.value(sid, m_defaultRole);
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
    if (password == configValue(QString::fromLatin1(key), QString())) {
        m_sessions.insert(sid, role);
        return role;
    }
    return m_defaultRole;
}

bool AccessManager::setData(const QByteArray& body, const QMap<QString, QString>& variables,
                            QByteArray& out) {
    QString message;
    bool success = false;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    const QString sid = variables.value(QStringLiteral("sid"));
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
        const Role_t result =
            login(sid, requested, object.value(QStringLiteral("password")).toString());
        message = QStringLiteral("Logged in as %1").arg(roleName(result));
        // A result below the request is a wrong password.
        success = result >= requested;
    }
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
