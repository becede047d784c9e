/*
 * Helpers for webvane's HTTP side, plus log forwarding and an idle countdown. A request path
 * becomes a file by resolving both the folder and the candidate to canonical paths and accepting
 * only a regular file below that root, so links and ".." cannot lead outside it. The only state is
 * each IdleCountdown's atomic counter, re-armed by clients and counted down by a Qt timer on the
 * creating thread.
 */
#include "utils.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cpprest/uri.h>

void logMessage(const QString& text, int level) {
    zel::valdrimo::daemons::logToInstance(text, level);
}

int logVerbosity() {
    return zel::valdrimo::daemons::instanceVerbosity();
}

IdleCountdown::IdleCountdown(int intervalMs, int count, std::function<void()> onIdle)
    : m_count(count), m_onIdle(std::move(onIdle)) {
    m_timer.setInterval(intervalMs);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    m_timer.start();
}

// Only a positive counter is decremented, and the compare-exchange loop retries when rearm()
// changes it meanwhile. The action fires when the value before the decrement was 1: after a rearm
// with count 3, ticks take it to 2, 1 and 0 and run the action once; later ticks see 0 and do
// nothing.
void IdleCountdown::tick() {
    int value = m_counter.load();
    while (value > 0 && !m_counter.compare_exchange_weak(value, value - 1)) {
    }
    if (value == 1)
        m_onIdle();
}

QMap<QString, QString> queryVariables(const std::string& query) {
    QMap<QString, QString> vars;
    const auto pairs = web::uri::split_query(query);
    for (const auto& pair : pairs)
        vars.insert(QString::fromStdString(pair.first), QString::fromStdString(pair.second));
    return vars;
}

QString maskSessionIds(QString text) {
    // The group keeps the delimiter before sid, so "a=1&sid=abc&b=2" becomes "a=1&sid=***&b=2"; a
    // name such as "xsid" is not matched.
    static const QRegularExpression sid(QStringLiteral("(^|[?&\\s])sid=[^&\\s]*"));
    return text.replace(sid, QStringLiteral("\\1sid=***"));
}

namespace {
// The canonical form of an existing folder; empty when there is none.
QString canonicalFolder(const QString& folder) {
    if (folder.isEmpty())
        return QString();
    const QFileInfo info(folder);
    // isDir follows links, and the canonical path resolves them, so the root is compared as a real
    // path.
    return info.isDir() ? info.canonicalFilePath() : QString();
}

QString regularFileInside(const QString& root, const QString& candidate) {
    const QFileInfo info(candidate);
    const QString real = info.canonicalFilePath(); // empty when it does not exist
    if (real.isEmpty() || !QFileInfo(real).isFile())
        return QString();
    // The trailing slash stops a sibling such as "/srv/www2/f" from passing for root "/srv/www"; a
    // root of "/" is used as is, since "//" would match nothing.
    if (!real.startsWith(root == QLatin1String("/") ? root : root + QLatin1Char('/')))
        return QString();
    return real;
}
} // namespace

QString fileUnder(const QString& folder, const QString& relativePath) {
    const QString root = canonicalFolder(folder);
    if (root.isEmpty())
        return QString();
    // A ".." segment is refused as written, before any link or folder is looked at.
    const QStringList segments = relativePath.split(QLatin1Char('/'));
    if (segments.contains(QStringLiteral("..")))
        return QString();
    return regularFileInside(root, root + QLatin1Char('/') + relativePath);
}

QString namedFileIn(const QString& folder, const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QLatin1Char('/')) || name.contains(QChar(0)))
        return QString();
    const QString root = canonicalFolder(folder);
    if (root.isEmpty())
        return QString();
    const QString real = regularFileInside(root, root + QLatin1Char('/') + name);
    // The file itself lies in the folder, not in a sub-folder a link leads to.
    if (real.isEmpty() || QFileInfo(real).absolutePath() != root)
        return QString();
    return real;
}

QString suffixOf(const QString& path) {
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    // The last dot wins: "app.min.js" gives "js".
    return dot < 0 ? QString() : path.mid(dot + 1);
}

const char* contentTypeForSuffix(const QString& suffix) {
    if (suffix == QLatin1String("ico"))
        return "image/x-icon";
    if (suffix == QLatin1String("png"))
        return "image/png";
    if (suffix == QLatin1String("jpeg") || suffix == QLatin1String("jpg"))
        return "image/jpeg";
    if (suffix == QLatin1String("js"))
        return "text/javascript";
    if (suffix == QLatin1String("css"))
        return "text/css";
    return "text/html; charset=utf-8";
}

std::string bodyText(const QByteArray& bytes) {
    // qstrnlen stops at the first NUL but never goes past size(), so "{}\0junk" gives "{}", and
    // bytes without a NUL are kept whole.
    return std::string(bytes.constData(), qstrnlen(bytes.constData(), uint(bytes.size())));
}

QByteArray toJson(const QJsonArray& array) {
    return QJsonDocument(array).toJson();
}

QByteArray toJson(const QJsonObject& object) {
    return QJsonDocument(object).toJson();
}

bool jsonValueToBool(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double:
        // Zero, negatives and NaN count as false.
        return value.toDouble() > 0;
    case QJsonValue::String: {
        const QString text = value.toString().toLower();
        return text == QLatin1String("true") || text == QLatin1String("yes");
    }
    default:
        return false;
    }
}
