#pragma once
// Shared pieces of webvane: logging, the singleton pattern of its process-wide objects, the
// idle countdown of the robot objects that clients must keep touching, and the pure helpers of
// the HTTP side (query variables, file names under a folder, content types, masking secrets).

#include "zel/valdrimo/daemons/Log.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTimer>

#include <atomic>
#include <functional>
#include <string>

// Writes through the process logger; nothing while there is none. Any thread.
void logMessage(const QString& text, int level);
// The logger's verbosity; 0 while there is none.
int logVerbosity();

// The pattern of webvane's process-wide objects: main alone calls init() and done(), before the
// HTTP listener opens and after it has closed; request threads call singleton(), which is null
// before init() and after done().
template <typename T> class Singleton {
public:
    static void init() {
        delete s_instance;
        s_instance = new T;
    }
    static T* singleton() { return s_instance; }
    static void done() {
        delete s_instance;
        s_instance = nullptr;
    }

private:
    static inline T* s_instance = nullptr;
};

// A counter that clients re-arm and a timer on the creating thread counts down; when it reaches
// 0 the idle action runs once (a counter of 0 is left alone until re-armed). rearm() from any
// thread; the timer and the action run on the creating thread.
class IdleCountdown {
public:
    IdleCountdown(int intervalMs, int count, std::function<void()> onIdle);
    void rearm() { m_counter.store(m_count); }
    // One timer tick.
    void tick();

private:
    const int m_count;
    std::atomic<int> m_counter{0};
    std::function<void()> m_onIdle;
    QTimer m_timer;
};

// The variables of a query string: pairs split at "&", name and value at the first "=", a pair
// without "=" dropped, the last of a repeated name kept; nothing percent-decoded.
QMap<QString, QString> queryVariables(const std::string& query);

// The text with every session id value ("sid=..." up to "&", blank or line end) written as "***".
QString maskSessionIds(QString text);

// The regular file that the request path names under folder, by its canonical path; empty when
// the path is not one (missing, a folder, or resolving outside folder, through ".." or a link).
QString fileUnder(const QString& folder, const QString& relativePath);
// The regular file named by one name component in folder; empty when name is not one component
// (empty, ".", "..", holding "/") or names no regular file there.
QString namedFileIn(const QString& folder, const QString& name);

// The text after the last "." of the path; empty when there is none.
QString suffixOf(const QString& path);
// The content type of a static file by its suffix (exact, case-sensitive).
const char* contentTypeForSuffix(const QString& suffix);

// The text up to the first NUL byte, as the HTTP bodies carry JSON texts.
std::string bodyText(const QByteArray& bytes);
// A document in the indented form of QJsonDocument::toJson().
class QJsonArray;
class QJsonObject;
class QJsonValue;
QByteArray toJson(const QJsonArray& array);
QByteArray toJson(const QJsonObject& object);

// The truth of a JSON value: a bool as it is; a number when above 0; a string when, in lower
// case, it is "true" or "yes"; anything else false.
bool jsonValueToBool(const QJsonValue& value);
