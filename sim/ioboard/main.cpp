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
//   noise [n]        n bytes of noise (no head byte) before the next reply (default 16)
//   badsum [n]       the next reply (n replies) with a wrong checksum
//   rawhead          the next reply preceded by its own first half (a head inside a frame)
//   unknowntag       the next reply with an unknown tag (id 200) at its end
//   badlength        the next reply starting with a bumper tag of length 2
//   cut              only the first half of the next reply
//   silence <ms>     no replies to the requests of the next ms
//   slow <ms>        every reply sent ms late (0: at once again)
//   hangup           close the pseudo-terminal and remove the link (an unplugged board)
//   reply <tag id> [<byte> ...]  one unasked frame holding that tag with that payload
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
#include "sim/ioboard/SimBoard.h"

#include "sim/device/Program.h"

#include <iostream>

namespace {
int usage(int code) {
    std::cout << "usage: simboard [-byid=<folder>] [-serial=<text>] [-log=<file>|-log=-]"
              << std::endl;
    return code;
}
} // namespace

int main(int argc, char** argv) {
    sim::Program program("simboard");
    sim::ioboard::SimBoard::Options options;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg.startsWith(QLatin1String("-byid="))) {
            options.byIdFolder = arg.mid(6);
        } else if (arg.startsWith(QLatin1String("-serial="))) {
            options.serial = arg.mid(8);
        } else if (!program.takeLogOption(arg)) {
            return usage(arg == QLatin1String("-h") || arg == QLatin1String("-help") ? 0 : 1);
        }
    }

    sim::ioboard::SimBoard board;
    QString error;
    if (!program.openLog(board.log(), &error) || !board.start(options, &error)) {
        return program.cannotStart(error);
    }
    const int code =
        program.serve(QStringLiteral("ready %1 %2")
                          .arg(board.slavePath(),
                               board.linkPath().isEmpty() ? QStringLiteral("-") : board.linkPath()),
                      [&](const QString& line) { return board.command(line); });
    board.stop();
    return code;
}
