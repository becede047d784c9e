// simarm: a simulated servo arm board on a pseudo-terminal. See README.md.

#include "sim/arm/ArmSim.h"
#include "sim/device/Program.h"

#include <QStringList>

#include <iostream>

namespace {

// Prints the options to standard error and returns exit status 1, so main can return its result
// directly for any unusable argument.
int usage() {
    std::cerr << "simarm [OPTIONS]\n"
                 "-link=PATH        : also make PATH a symbolic link to the device\n"
                 "-servos=C:I,...   : the servos that answer (default 0:1,0:2,0:3)\n"
                 "-version=A.B.C    : firmware version (default 1.0.0)\n"
                 "-keepalive=MS     : keep-alive period, 0 = none (default 500)\n"
                 "-update=MS        : position report period (default 50)\n"
                 "-log=FILE|-log=-  : the event log, to a file or stdout\n";
    return 1;
}

// Clears one flag per servo, then sets the flag of each listed channel:id pair; channels 0 to 2
// and ids 1 to 3 give the nine servos. Empty items between commas are skipped, so an empty text
// leaves no servo found. The first malformed pair, such as "3:1", "0:4" or "0:1:2", makes it
// return false.
bool parseServos(const QString& text, QVector<bool>* found) {
    found->fill(false, zel::grappler::servoCount);
    for (const QString& item : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList parts = item.split(QLatin1Char(':'));
        bool okChannel = false;
        bool okId = false;
        const int channel = parts.value(0).toInt(&okChannel);
        const int id = parts.value(1).toInt(&okId);
        if (parts.size() != 2 || !okChannel || !okId || channel < 0 || channel > 2 || id < 1 ||
            id > 3) {
            return false;
        }
        (*found)[zel::grappler::servoIndex(channel, id)] = true;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    sim::Program program("simarm");
    simarm::Arm arm;
    QString link;
    // Arguments are taken in order. Anything that is not an arm option goes to the program's log
    // option, and an argument that neither takes ends with the usage text.
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        bool ok = true;
        if (arg.startsWith(QLatin1String("-link="))) {
            link = arg.mid(6);
        } else if (arg.startsWith(QLatin1String("-servos="))) {
            QVector<bool> found;
            ok = parseServos(arg.mid(8), &found);
            arm.setFound(found);
        } else if (arg.startsWith(QLatin1String("-version="))) {
            const QStringList parts = arg.mid(9).split(QLatin1Char('.'));
            ok = parts.size() == 3;
            arm.setVersion(parts.value(0).toInt(), parts.value(1).toInt(), parts.value(2).toInt());
        } else if (arg.startsWith(QLatin1String("-keepalive="))) {
            arm.setKeepAliveMs(arg.mid(11).toInt(&ok));
        } else if (arg.startsWith(QLatin1String("-update="))) {
            arm.setUpdateMs(arg.mid(8).toInt(&ok));
        } else {
            ok = program.takeLogOption(arg);
        }
        if (!ok) {
            return usage();
        }
    }

    QString error;
    // The pseudo-terminal is opened before the log and before start(), as openPty requires.
    if (!arm.openPty(link, &error) || !program.openLog(arm.log(), &error)) {
        return program.cannotStart(error);
    }
    arm.start();
    // Serves control lines, each answered by Arm::command, until the program ends; the arm's
    // thread is then stopped before the exit code is returned.
    const int code = program.serve(QStringLiteral("device ") + arm.slavePath(),
                                   [&](const QString& line) { return arm.command(line); });
    arm.stop();
    return code;
}
