#pragma once
// Pieces shared by webvane's administration units (programs, scripts, network, configuration,
// services): running a system program with a time limit, checks of names and values that reach
// files, scripts or command lines, files written whole or not at all, and log records of texts
// that clients choose.
//
// Every function may run on any thread; none but limitedLog keeps state (its counts, under a
// lock of its own).

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <string>
#include <type_traits>

// Writes through the process logger; nothing while there is none.
void adminLog(const QString& text, int level);
int adminVerbosity();

// A text a client chose (a path, a name, a value) as it goes into a record: backslashes and
// control, format and line-separator characters escaped (\n, \x1b, \u2028, ...), so that it can
// neither break a record nor forge one, and cut after 200 characters, the cut marked "...".
QString logField(const QString& text);
constexpr int kLogFieldChars = 200;
constexpr int kLogRecordsPerSecond = 20;

// The one way into the log for a record that holds anything a client chose or can make happen at
// will (paths, names, bodies, values, failed logins): the record is format (a fixed text) with
// its %1, %2, ... replaced in one pass by the fields, each as logField() gives it, so no field is
// written whole. A record above the verbosity costs nothing but this test. Each cause (a fixed
// text naming the kind of record) writes at most kLogRecordsPerSecond records in a second, at
// every level: the records past that are dropped, and the next record of the cause in a later
// second is preceded by the one line "<cause> ... suppressed (<n> records)" with their count.
// Fields: QString, QByteArray (UTF-8; only its first bytes are looked at), std::string, numbers.
template <typename... Fields>
void limitedLog(const char* cause, int level, const char* format, const Fields&... fields);

// Whether a record of the cause at level is written now (counting it); writes the
// "... suppressed" line of the second before when that passed the bound.
bool limitedLogAdmits(const char* cause, int level);
// As limitedLogAdmits, whatever the verbosity: for output that is not a record (DELETE's echo);
// the "... suppressed" line is logged at level.
bool limitedAdmits(const char* cause, int level);

namespace logdetail {
inline QString fieldText(const QString& text) {
    return logField(text);
}
inline QString fieldText(const QByteArray& bytes) {
    // Enough bytes for the characters that are kept, whatever their UTF-8 length.
    return logField(QString::fromUtf8(bytes.left(4 * kLogFieldChars + 4)));
}
inline QString fieldText(const std::string& text) {
    return fieldText(
        QByteArray::fromRawData(text.data(), int(std::min<std::size_t>(text.size(), INT_MAX))));
}
inline QString fieldText(const char* text) {
    return fieldText(QByteArray(text));
}
template <typename Number, typename = std::enable_if_t<std::is_arithmetic_v<Number>>>
QString fieldText(Number value) {
    return QString::number(value);
}
} // namespace logdetail

template <typename... Fields>
void limitedLog(const char* cause, int level, const char* format, const Fields&... fields) {
    if (!limitedLogAdmits(cause, level))
        return;
    const QString text = QString::fromUtf8(format);
    if constexpr (sizeof...(Fields) == 0)
        adminLog(text, level);
    else // one pass, so that a "%2" inside a field stays as it is
        adminLog(text.arg(logdetail::fieldText(fields)...), level);
}

// A process in a process group of its own, so that its whole tree can be ended at once.
class GroupProcess : public QProcess {
public:
    using QProcess::QProcess;
    // SIGKILL to the process group (the program and every descendant that stayed in it).
    void killGroup();

protected:
    void setupChildProcess() override;
};

struct ProgramRun {
    bool finished = false; // ended within the time limit (with any exit code)
    QByteArray out;        // standard output (when finished)
    QByteArray err;        // standard error read so far
};
// Runs program with the argument vector (no shell, no standard input) and waits at most
// timeoutMs; a program still running then is killed with its process group and reaped before
// this returns.
ProgramRun runProgram(const QString& program, const QStringList& args, int timeoutMs);

// Whether the text holds a control character (line feed, carriage return, NUL, DEL, ...).
bool hasControlChars(const QString& text);
// A dotted IPv4 address: four decimal numbers 0 to 255 without leading zeros.
bool isIPv4Address(const QString& text);
// A decimal prefix length 0 to 32.
bool isPrefixLength(const QString& text);
// A service unit name: letters, digits and ":_.@-", 1 to 256 characters, no leading "-".
bool isUnitName(const QString& text);
// One file-name component: not empty, not "." or "..", no "/", no control character.
bool isFileNameComponent(const QString& text);

// Replaces the file at path by content: a fresh temporary file in the same folder (never
// through an existing file or link) gets mode and, where permitted, owner and group, is synced
// and renamed over path, so a reader sees the old file or the new one, never a part. False (the
// temporary file removed, path untouched) on any failure; error says why.
bool replaceFile(const QString& path, const QByteArray& content, mode_t mode, uid_t uid, gid_t gid,
                 QString* error = nullptr);
// Creates path anew (removing what is there, a link included, but never opening it) with the
// content and mode. False when the old entry cannot be removed or the file not written.
bool createFreshFile(const QString& path, const QByteArray& content, mode_t mode);
