// simnstar: a simulated localisation sensor of either protocol on a pseudo-terminal.

#include "sim/device/Program.h"
#include "sim/device/Pty.h"
#include "sim/nstar/NstarSim.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cmath>
#include <iostream>
#include <memory>

namespace {

void usage() {
    std::cerr << "simnstar [-protocol=1|2] [-speed=BAUD] [-version=N] [-x=M] [-y=M] [-theta=DEG]\n"
                 "         [-room=N] [-rate=HZ] [-link=PATH] [-log=FILE|-log=-]\n";
}

// Reports whether the whole text parsed as a number, so a value such as 12abc is rejected.
bool number(const QString& text, double& value) {
    bool ok = false;
    value = text.toDouble(&ok);
    return ok;
}

// The words of the command protocol's sensor; false for none of them.
bool ns1Word(simnstar::Ns1& ns1, const QStringList& words, QString* answer) {
    const QString& word = words.first();
    if (word == "unhandled" && words.size() == 2) {
        // A non-numeric count reads as 0.
        ns1.unhandledReports(words[1].toInt());
    } else if (word == "stats") {
        // Only the stats word fills answer; main puts that text before its ok line.
        const auto s = ns1.stats();
        *answer = QStringLiteral("reports %1 speed %2 room %3 ceilingcal %4 streaming %5\n")
                      .arg(ns1.reportsSent())
                      .arg(ns1.speed())
                      .arg(s.room)
                      .arg(static_cast<double>(s.ceilingCal))
                      .arg(s.streaming ? 1 : 0);
    } else {
        return false;
    }
    return true;
}

// The words of the tag protocol's sensor; false for none of them.
bool ns2Word(simnstar::Ns2& ns2, const QStringList& words, QString* answer) {
    const QString& word = words.first();
    if (word == "room" && words.size() == 2) {
        ns2.setRoom(words[1].toInt());
    } else if (word == "odd" && words.size() == 2) {
        ns2.oddReports(words[1].toInt());
    } else if (word == "failstatus" && words.size() == 3) {
        ns2.failStatus(words[1].toInt(), words[2].toInt());
    } else if (word == "stats") {
        const auto s = ns2.stats();
        *answer = QStringLiteral("reports %1 speed %2 automatic %3 nodeids %4\n")
                      .arg(ns2.reportsSent())
                      .arg(ns2.speed())
                      .arg(s.automaticReport ? 1 : 0)
                      .arg(s.nodeIds.size());
    } else {
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    sim::Program program("simnstar");
    int protocol = 1;
    unsigned int speed = 0;
    int version = 200;
    int room = -1;
    double rate = 20;
    simnstar::Position position;
    std::string link;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        // With no '=' in the argument, indexOf gives -1 and value is the whole argument, which
        // normally fails to parse and so falls through to the log option.
        const QString value = arg.mid(arg.indexOf('=') + 1);
        double v = 0;
        bool ok = number(value, v);
        // Only 1 or 2 is taken. Any other protocol value matches none of the later prefixes, so it
        // reaches takeLogOption and, if refused there, usage.
        if (arg.startsWith("-protocol=") && ok && (v == 1 || v == 2)) {
            protocol = static_cast<int>(v);
        } else if (arg.startsWith("-speed=") && ok) {
            // 0 stands for the protocol's default speed, chosen at 312 or 316.
            speed = static_cast<unsigned int>(v);
        } else if (arg.startsWith("-version=") && ok) {
            version = static_cast<int>(v);
        } else if (arg.startsWith("-x=") && ok) {
            position.x = v;
        } else if (arg.startsWith("-y=") && ok) {
            position.y = v;
        } else if (arg.startsWith("-theta=") && ok) {
            // Degrees on the command line, radians in Position: -theta=90 gives about 1.5708.
            position.theta = v * M_PI / 180.0;
        } else if (arg.startsWith("-room=") && ok) {
            // -1 means unset; only the tag protocol's sensor uses it, at 317.
            room = static_cast<int>(v);
        } else if (arg.startsWith("-rate=") && ok) {
            rate = v;
        } else if (arg.startsWith("-link=") && !value.isEmpty()) {
            link = value.toStdString();
        } else if (!program.takeLogOption(arg)) {
            usage();
            return 1;
        }
    }

    sim::Pty pty;
    QString error;
    if (!pty.open(0, &error) ||
        (!link.empty() && !pty.link(QString::fromStdString(link), &error))) {
        return program.cannotStart(error);
    }
    // Captures pty by reference. sensor is declared after pty, so it is destroyed first and its
    // thread never calls into a destroyed pty.
    auto lineSpeed = [&pty] { return pty.lineSpeed(); };

    std::unique_ptr<simnstar::Sensor> sensor;
    // Both point at the object that sensor owns. Exactly one is non-null, and it chooses the
    // protocol's word set at 349.
    simnstar::Ns1* ns1 = nullptr;
    simnstar::Ns2* ns2 = nullptr;
    const int master = pty.takeMaster();
    if (protocol == 1) {
        // Unless -speed was given, the command protocol's sensor runs at 1200 baud and the tag
        // protocol's at 115200.
        ns1 = new simnstar::Ns1(master, lineSpeed, speed ? speed : 1200);
        ns1->setVersion(version);
        sensor.reset(ns1);
    } else {
        ns2 = new simnstar::Ns2(master, lineSpeed, speed ? speed : 115200);
        if (room >= 0) {
            ns2->setRoom(room);
        }
        sensor.reset(ns2);
    }
    // From here on the master descriptor belongs to the sensor, which closes it at a hang-up or in
    // its destructor.
    sensor->setOwnsFd(true);
    // The log is opened before start(), so everything the device thread writes lands in it.
    if (!program.openLog(sensor->log(), &error)) {
        return program.cannotStart(error);
    }
    sensor->setRate(rate);
    sensor->setPosition(position);
    sensor->start();

    const int code =
        program.serve(QStringLiteral("device ") + pty.slavePath(), [&](const QString& line) {
            const QStringList words = line.split(' ', Qt::SkipEmptyParts);
            const QString& command = words[0];
            // A missing or non-numeric argument reads as 0.0.
            auto arg = [&](int i) { return i < words.size() ? words[i].toDouble() : 0.0; };
            QString answer;
            QString shared;
            bool ok = true;
            // An empty text from sharedWord means the shared word was taken; otherwise the text
            // holds its error.
            if (sensor->sharedWord(words, &shared)) {
                ok = shared.isEmpty();
            } else if (command == "position" && words.size() == 4) {
                // Takes x and y in metres and theta in degrees, like the command-line options.
                sensor->setPosition({arg(1), arg(2), arg(3) * M_PI / 180.0});
            } else if (command == "rate" && words.size() == 2) {
                sensor->setRate(arg(1));
            } else if (command == "short" && words.size() == 2) {
                sensor->shortPackets(static_cast<int>(arg(1)));
            } else if (command == "deaf" && words.size() == 2) {
                sensor->setDeaf(arg(1) != 0);
            } else {
                ok = ns1 ? ns1Word(*ns1, words, &answer) : ns2Word(*ns2, words, &answer);
            }
            // The reply is any answer text followed by the echoed line, for example the stats
            // text, then "ok stats".
            return answer + (ok ? QStringLiteral("ok ") : QStringLiteral("error: ")) + line;
        });
    // Joins the device thread before the sensor and pty are destroyed.
    sensor->stop();
    return code;
}
