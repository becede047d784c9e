#pragma once

#include <QString>

#include <cstdio>
#include <functional>
#include <mutex>

namespace sim {

// Writes one line to stdout, flushed, under the lock every simulator program shares for its
// standard output (ready line, answers and a log sent to stdout).
void say(const QString& line);

// An event log: one line per event, "<usec> <text>", usec being nowUsec(). Lines go to a file,
// to stdout and/or to a callback. Thread-safe; the callback runs on the writing thread.
class Log {
public:
    Log() = default;
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // "-" for stdout, a path for a file (truncated); false with the reason.
    bool open(const QString& target, QString* error);
    void close();
    void setCallback(std::function<void(const QString&)> cb);

    void write(const QString& text);

private:
    std::mutex m_mutex;
    FILE* m_file = nullptr;
    bool m_stdout = false;
    std::function<void(const QString&)> m_cb;
};

} // namespace sim
