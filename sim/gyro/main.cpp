// simgyro: a simulated gyroscope of either model on a pseudo-terminal. See README.md.

#include "sim/device/Program.h"
#include "sim/device/Pty.h"
#include "sim/gyro/GyroSim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

// Printed to stderr on any argument that is not accepted, after which main returns 1.
void usage(std::FILE* out) {
    std::fprintf(out,
                 "simgyro [OPTIONS]\n"
                 "-type=R1071T|R6093U : sensor model (default R6093U)\n"
                 "-rate=HZ            : packets per second, 0 = as fast as read (default 100)\n"
                 "-angle=DEG          : start angle in degrees (default 0)\n"
                 "-speed=DPS          : turn rate in degrees per second (default 0)\n"
                 "-link=PATH          : also make PATH a symbolic link to the device\n"
                 "-free               : R1071T streams without waiting for its parameter "
                 "command\n"
                 "-log=FILE|-log=-    : the event log, to a file or stdout\n");
}

// rest is assigned only when the prefix matches.
bool startsWith(const std::string& s, const char* prefix, std::string& rest) {
    const size_t n = std::strlen(prefix);
    if (s.compare(0, n, prefix) != 0) {
        return false;
    }
    rest = s.substr(n);
    return true;
}

// The whole string must be a number: "12x" and "" are rejected, though v has already been assigned
// by strtod.
bool toDouble(const std::string& s, double& v) {
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return !s.empty() && end && *end == '\0';
}

// One stdin command; the answer.
std::string command(simgyro::Gyro& gyro, const std::string& line) {
    // The first word selects the command. The full line is still used for shared words and error
    // echoes.
    std::istringstream in(line);
    std::string word;
    in >> word;
    QString error;
    // Shared device words (from sim::Device) are tried first and take precedence over the words
    // below. An empty error means success.
    if (gyro.sharedWord(QString::fromStdString(line).split(' ', Qt::SkipEmptyParts), &error)) {
        return error.isEmpty() ? "ok " + word : "error: " + line;
    }
    double a = 0;
    double b = 0;
    // The stats answer leaves out otherCommands.
    if (word == "stats") {
        const auto s = gyro.stats();
        return "packets " + std::to_string(s.packets) + " parameter " +
               std::to_string(s.parameterCommands) + " reset " + std::to_string(s.resetCommands);
    } else if (word == "motion" && (in >> a >> b)) {
        gyro.setMotion(a, b);
    } else if (word == "rate" && (in >> a)) {
        gyro.setRate(a);
    } else if (word == "badheader" && (in >> a)) {
        // Counts are read as doubles and truncated: "badheader 2.7" injects 2.
        gyro.badHeaders(static_cast<int>(a));
    } else if (word == "falseheader" && (in >> a)) {
        gyro.falseHeaders(static_cast<int>(a));
    } else {
        return "error: " + line;
    }
    return "ok " + word;
}

} // namespace

int main(int argc, char** argv) {
    sim::Program program("simgyro");
    simgyro::Sensor sensor = zel::cruizcore::R6093U;
    double rate = 100;
    double angle = 0;
    double speed = 0;
    bool free = false;
    QString link;
    // A malformed value such as "-type=X" or "-rate=abc" falls through to the later branches. If
    // the log option does not take it either, the program prints usage and exits with 1.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string v;
        if (startsWith(arg, "-type=", v) && (v == "R1071T" || v == "R6093U")) {
            sensor = v == "R1071T" ? zel::cruizcore::R1071T : zel::cruizcore::R6093U;
        } else if ((startsWith(arg, "-rate=", v) && toDouble(v, rate)) ||
                   (startsWith(arg, "-angle=", v) && toDouble(v, angle)) ||
                   (startsWith(arg, "-speed=", v) && toDouble(v, speed))) {
        } else if (startsWith(arg, "-link=", v) && !v.empty()) {
            link = QString::fromStdString(v);
        } else if (arg == "-free") {
            free = true;
        } else if (!program.takeLogOption(QString::fromStdString(arg))) {
            usage(stderr);
            return 1;
        }
    }

    sim::Pty pty;
    QString error;
    // The link is made only after open(), since it points at the slave path that open() creates.
    if (!pty.open(0, &error) || (!link.isEmpty() && !pty.link(link, &error))) {
        return program.cannotStart(error);
    }
    // With ownsFd true, the Gyro closes the master descriptor that takeMaster() handed over.
    simgyro::Gyro gyro(sensor, pty.takeMaster(), true);
    // The log is attached before start(), so the device thread logs from its first tick.
    if (!program.openLog(gyro.log(), &error)) {
        return program.cannotStart(error);
    }
    gyro.setRate(rate);
    gyro.setMotion(angle, speed);
    // Other models stream without a command in any case; -free only changes the R1071T.
    gyro.setStreamBeforeCommand(free || sensor != zel::cruizcore::R1071T);
    gyro.start();
    // Each stdin line is answered by command(). The first argument announces the slave path to
    // connect to.
    const int code =
        program.serve(QStringLiteral("device ") + pty.slavePath(), [&](const QString& line) {
            return QString::fromStdString(command(gyro, line.toStdString()));
        });
    // Joins the device thread before the gyro and then the pty are destroyed (in reverse order of
    // declaration).
    gyro.stop();
    return code;
}
