// simboard: a simulated IO board on a pseudo-terminal, for tests and benchmarks.
//
//   simboard [-byid=<folder>] [-serial=<text>] [-log=<file>|-log=-]
//
// Creates a pseudo-terminal and, with -byid, the link
// <folder>/usb-ZEL_GmbH_Valdrimo_3_<serial>-if00 to its slave side (serial default
// SIM0001). Then prints one line "ready <slave path> <link path or ->" and answers every
// request frame with one reply frame, as the board does.
//
// Control commands on stdin, one a line, each answered on stdout with "ok", "ok <text>" or
// "error: <text>":
//   noise [n]        n random bytes (no head byte) before the next reply (default 16)
//   badsum           the next reply with a wrong checksum
//   rawhead          the next reply preceded by its own first half (a head inside a frame)
//   unknowntag       the next reply with an unknown tag (id 200) at its end
//   badlength        the next reply starting with a bumper tag of length 2
//   cut              only the first half of the next reply
//   silence <ms>     no replies to the requests of the next ms
//   slow <ms>        every reply sent ms late (0: at once again)
//   hangup           close the pseudo-terminal and remove the link (an unplugged board)
//   [set] inputs <mask> | bumper 0|1 | powerbutton 0|1 | battery <V> [<A> [<external 0|1>]]
//         | analog <i> <V> | distance <i> <m> | gyro <angle> <rate> | chargers <0..3>
//         | lag <ms> (motor time constant, default 100) | version <hw> <sw>
//   state            "ok setpoints a,b,c,d speeds ... positions ... outputs N relays N ..."
//   frames           "ok <number of request frames received>"
//   quit             end (so does the end of stdin, SIGINT, SIGTERM and SIGHUP)
//
// Log (-log): one line per event, beginning with the monotonic clock (CLOCK_MONOTONIC) in
// microseconds:
//   <usec> rx <seq> len <body bytes> tags <id,id,...> [speeds <motor>:<rpm>,...] [(silent)]
//   <usec> tx <seq> len <body bytes> [fault names]
//   <usec> rx-error <text>      <usec> fault <command>      <usec> hangup
#include "SimBoard.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

namespace {
std::mutex outputMutex;

void say(const QString& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << line.toStdString() << std::endl;
}

int usage(int code) {
    std::cout << "usage: simboard [-byid=<folder>] [-serial=<text>] [-log=<file>|-log=-]"
              << std::endl;
    return code;
}
} // namespace

int main(int argc, char** argv) {
    sim::ioboard::SimBoard::Options options;
    bool logToStdout = false;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg.startsWith(QLatin1String("-byid="))) {
            options.byIdFolder = arg.mid(6);
        } else if (arg.startsWith(QLatin1String("-serial="))) {
            options.serial = arg.mid(8);
        } else if (arg == QLatin1String("-log=-")) {
            logToStdout = true;
        } else if (arg.startsWith(QLatin1String("-log="))) {
            options.logPath = arg.mid(5);
        } else {
            return usage(arg == QLatin1String("-h") || arg == QLatin1String("-help") ? 0 : 1);
        }
    }

    // Signals end the program through one thread, so that the link is removed.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    sim::ioboard::SimBoard board;
    if (logToStdout) {
        board.setLogCallback(say);
    }
    QString error;
    if (!board.start(options, &error)) {
        std::cerr << "simboard: " << error.toStdString() << std::endl;
        return 1;
    }

    std::thread([&board, signals] {
        int sig = 0;
        sigwait(&signals, &sig);
        board.stop();
        std::_Exit(0);
    }).detach();

    say(QStringLiteral("ready %1 %2")
            .arg(board.slavePath(),
                 board.linkPath().isEmpty() ? QStringLiteral("-") : board.linkPath()));
    std::string line;
    while (std::getline(std::cin, line)) {
        const QString command = QString::fromStdString(line).trimmed();
        if (command.isEmpty()) {
            continue;
        }
        if (command == QLatin1String("quit")) {
            break;
        }
        say(board.command(command));
    }
    board.stop();
    return 0;
}
