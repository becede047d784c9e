// simgyro: a simulated gyroscope of either model on a pseudo-terminal. See README.md.

#include "sim/gyro/GyroSim.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

void usage(std::FILE* out) {
    std::fprintf(out,
                 "simgyro [OPTIONS]\n"
                 "-type=R1071T|R6093U : sensor model (default R6093U)\n"
                 "-rate=HZ            : packets per second, 0 = as fast as read (default 100)\n"
                 "-angle=DEG          : start angle in degrees (default 0)\n"
                 "-speed=DPS          : turn rate in degrees per second (default 0)\n"
                 "-link=PATH          : also make PATH a symbolic link to the device\n"
                 "-free               : R1071T streams without waiting for its parameter "
                 "command\n");
}

bool startsWith(const std::string& s, const char* prefix, std::string& rest) {
    const size_t n = std::strlen(prefix);
    if (s.compare(0, n, prefix) != 0) {
        return false;
    }
    rest = s.substr(n);
    return true;
}

bool toDouble(const std::string& s, double& v) {
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return !s.empty() && end && *end == '\0';
}

void say(const std::string& line) {
    std::cout << line << std::endl; // flushed: tests wait on it
}

// One stdin command; false for "quit".
bool command(simgyro::Gyro& gyro, const std::string& line) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) {
        return true;
    }
    double a = 0;
    double b = 0;
    if (word == "quit") {
        return false;
    } else if (word == "stats") {
        const auto s = gyro.stats();
        say("packets " + std::to_string(s.packets) + " parameter " +
            std::to_string(s.parameterCommands) + " reset " + std::to_string(s.resetCommands));
        return true;
    } else if (word == "hangup") {
        gyro.hangUp();
    } else if (word == "motion" && (in >> a >> b)) {
        gyro.setMotion(a, b);
    } else if (word == "rate" && (in >> a)) {
        gyro.setRate(a);
    } else if (word == "badcheck" && (in >> a)) {
        gyro.badChecks(static_cast<int>(a));
    } else if (word == "badheader" && (in >> a)) {
        gyro.badHeaders(static_cast<int>(a));
    } else if (word == "falseheader" && (in >> a)) {
        gyro.falseHeaders(static_cast<int>(a));
    } else if (word == "garbage" && (in >> a)) {
        gyro.garbage(static_cast<int>(a));
    } else if (word == "silence" && (in >> a)) {
        gyro.silence(static_cast<int>(a));
    } else {
        say("error: " + line);
        return true;
    }
    say("ok " + word);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    simgyro::Sensor sensor = zel::cruizcore::R6093U;
    double rate = 100;
    double angle = 0;
    double speed = 0;
    bool free = false;
    std::string link;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string v;
        if (startsWith(arg, "-type=", v) && (v == "R1071T" || v == "R6093U")) {
            sensor = v == "R1071T" ? zel::cruizcore::R1071T : zel::cruizcore::R6093U;
        } else if ((startsWith(arg, "-rate=", v) && toDouble(v, rate)) ||
                   (startsWith(arg, "-angle=", v) && toDouble(v, angle)) ||
                   (startsWith(arg, "-speed=", v) && toDouble(v, speed))) {
        } else if (startsWith(arg, "-link=", v) && !v.empty()) {
            link = v;
        } else if (arg == "-free") {
            free = true;
        } else {
            usage(stderr);
            return 1;
        }
    }

    // SIGINT and SIGTERM are taken by sigwait below, in the main thread only.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("simgyro: pseudo-terminal");
        return 1;
    }
    const std::string slavePath = ptsname(master);
    // Keep the slave open and raw so the link's opens and closes never hang up the master.
    const int slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    if (slave < 0 || tcgetattr(slave, &tio) != 0) {
        std::perror("simgyro: slave");
        return 1;
    }
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    if (!link.empty()) {
        ::unlink(link.c_str());
        if (::symlink(slavePath.c_str(), link.c_str()) != 0) {
            std::perror("simgyro: link");
            return 1;
        }
    }

    simgyro::Gyro gyro(sensor, master, true);
    gyro.setRate(rate);
    gyro.setMotion(angle, speed);
    gyro.setStreamBeforeCommand(free || sensor != zel::cruizcore::R1071T);
    gyro.start();
    say("device " + slavePath);

    std::thread input([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!command(gyro, line)) {
                kill(getpid(), SIGTERM);
                return;
            }
        }
        // End of input: keep streaming until a signal.
    });
    input.detach();

    int sig = 0;
    sigwait(&stopSignals, &sig);
    gyro.stop();
    if (!link.empty()) {
        ::unlink(link.c_str());
    }
    ::close(slave);
    std::fflush(stdout);
    std::_Exit(0); // the input thread may still block in getline
}
