#pragma once
// The shared main loop of the simulator programs.
//
//   int main(int argc, char** argv) {
//       sim::Program program("simfoo");          // first: blocks the end signals
//       ... options; program.takeLogOption(arg) takes -log=<file>|-log=- ...
//       ... open and start the device; when that fails: return program.cannotStart(reason);
//       return program.serve(readyLine, [&](const QString& line) { return answer; });
//   }
//
// serve() prints the ready line on stdout, then answers each non-empty line of stdin with the
// text the command function returns (one or more lines; the words are answered "ok ..." or
// "error: ..."), until "quit", the end of stdin or SIGINT, SIGTERM or SIGHUP, and returns 0.
// A program returns 1 when it cannot start. Everything runs on the main thread: the command
// function is never called concurrently with itself, and the program stops its device after
// serve() returns, before the device is destroyed.
#include "sim/device/Log.h"

#include <QString>

#include <functional>
#include <signal.h>

namespace sim {

class Program {
public:
    // Blocks SIGINT, SIGTERM and SIGHUP for this thread and every thread started after it:
    // serve() takes them; ignores SIGPIPE. Construct before any thread is started.
    explicit Program(const char* name);

    // Takes "-log=<file>" or "-log=-" (stdout); false for any other argument.
    bool takeLogOption(const QString& arg);
    // Opens the log option's target into log (nothing without the option); false with reason.
    bool openLog(Log& log, QString* error) const;

    // Prints "<name>: <reason>" on stderr; returns 1, the exit code of a program that cannot
    // start.
    int cannotStart(const QString& reason) const;

    int serve(const QString& readyLine, const std::function<QString(const QString&)>& command);

private:
    const char* m_name;
    sigset_t m_signals;
    QString m_log;
};

} // namespace sim
