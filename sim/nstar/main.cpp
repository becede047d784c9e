// simnstar: a simulated localisation sensor of either protocol on a pseudo-terminal.

#include "sim/nstar/NstarSim.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) {
    stopRequested = 1;
}

void usage() {
    std::cerr << "simnstar [-protocol=1|2] [-speed=BAUD] [-version=N] [-x=M] [-y=M] [-theta=DEG]\n"
                 "         [-room=N] [-rate=HZ] [-link=PATH]\n";
}

unsigned int baudOf(speed_t code) {
    switch (code) {
    case B1200:
        return 1200;
    case B4800:
        return 4800;
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    default:
        return 0;
    }
}

bool number(const QString& text, double& value) {
    bool ok = false;
    value = text.toDouble(&ok);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    int protocol = 1;
    unsigned int speed = 0;
    int version = 200;
    int room = -1;
    double rate = 20;
    simnstar::Position position;
    std::string link;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        const QString value = arg.mid(arg.indexOf('=') + 1);
        double v = 0;
        bool ok = number(value, v);
        if (arg.startsWith("-protocol=") && ok && (v == 1 || v == 2)) {
            protocol = static_cast<int>(v);
        } else if (arg.startsWith("-speed=") && ok) {
            speed = static_cast<unsigned int>(v);
        } else if (arg.startsWith("-version=") && ok) {
            version = static_cast<int>(v);
        } else if (arg.startsWith("-x=") && ok) {
            position.x = v;
        } else if (arg.startsWith("-y=") && ok) {
            position.y = v;
        } else if (arg.startsWith("-theta=") && ok) {
            position.theta = v * M_PI / 180.0;
        } else if (arg.startsWith("-room=") && ok) {
            room = static_cast<int>(v);
        } else if (arg.startsWith("-rate=") && ok) {
            rate = v;
        } else if (arg.startsWith("-link=") && !value.isEmpty()) {
            link = value.toStdString();
        } else {
            usage();
            return 1;
        }
    }

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("simnstar: pseudo-terminal");
        return 1;
    }
    const std::string slavePath = ::ptsname(master);
    // Kept open and raw, so the program under test may open and close the device at will.
    const int slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    termios tio = {};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    if (!link.empty()) {
        ::unlink(link.c_str());
        if (::symlink(slavePath.c_str(), link.c_str()) != 0) {
            std::perror("simnstar: link");
            return 1;
        }
    }
    auto lineSpeed = [slave] {
        termios t = {};
        ::tcgetattr(slave, &t);
        return baudOf(::cfgetospeed(&t));
    };

    std::unique_ptr<simnstar::Sensor> sensor;
    simnstar::Ns1* ns1 = nullptr;
    simnstar::Ns2* ns2 = nullptr;
    if (protocol == 1) {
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
    sensor->setOwnsFd(true);
    sensor->setRate(rate);
    sensor->setPosition(position);
    sensor->start();

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::cout << "device " << slavePath << std::endl;

    std::string pending;
    bool inputOpen = true;
    while (!stopRequested) {
        pollfd p = {0, POLLIN, 0};
        if (!inputOpen || ::poll(&p, 1, 100) <= 0) {
            if (!inputOpen) {
                ::usleep(100000);
            }
            continue;
        }
        char buffer[256];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) {
            inputOpen = false; // keep serving until a signal
            continue;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const QString line = QString::fromStdString(pending.substr(0, end)).trimmed();
            pending.erase(0, end + 1);
            const QStringList words = line.split(' ', Qt::SkipEmptyParts);
            if (words.isEmpty()) {
                continue;
            }
            const QString command = words[0];
            auto arg = [&](int i) { return i < words.size() ? words[i].toDouble() : 0.0; };
            bool ok = true;
            if (command == "quit") {
                stopRequested = 1;
            } else if (command == "position" && words.size() == 4) {
                sensor->setPosition({arg(1), arg(2), arg(3) * M_PI / 180.0});
            } else if (command == "rate" && words.size() == 2) {
                sensor->setRate(arg(1));
            } else if (command == "garbage" && words.size() == 2) {
                sensor->garbage(static_cast<int>(arg(1)));
            } else if (command == "badcheck" && words.size() == 2) {
                sensor->badChecks(static_cast<int>(arg(1)));
            } else if (command == "short" && words.size() == 2) {
                sensor->shortPackets(static_cast<int>(arg(1)));
            } else if (command == "silence" && words.size() == 2) {
                sensor->silence(static_cast<int>(arg(1)));
            } else if (command == "deaf" && words.size() == 2) {
                sensor->setDeaf(arg(1) != 0);
            } else if (command == "hangup") {
                sensor->hangUp();
            } else if (command == "room" && ns2 && words.size() == 2) {
                ns2->setRoom(static_cast<int>(arg(1)));
            } else if (command == "odd" && ns2 && words.size() == 2) {
                ns2->oddReports(static_cast<int>(arg(1)));
            } else if (command == "failstatus" && ns2 && words.size() == 3) {
                ns2->failStatus(static_cast<int>(arg(1)), static_cast<int>(arg(2)));
            } else if (command == "unhandled" && ns1 && words.size() == 2) {
                ns1->unhandledReports(static_cast<int>(arg(1)));
            } else if (command == "stats") {
                if (ns1) {
                    const auto s = ns1->stats();
                    std::cout << "reports " << sensor->reportsSent() << " speed " << sensor->speed()
                              << " room " << s.room << " ceilingcal " << s.ceilingCal
                              << " streaming " << (s.streaming ? 1 : 0) << std::endl;
                } else {
                    const auto s = ns2->stats();
                    std::cout << "reports " << sensor->reportsSent() << " speed " << sensor->speed()
                              << " automatic " << (s.automaticReport ? 1 : 0) << " nodeids "
                              << s.nodeIds.size() << std::endl;
                }
            } else {
                ok = false;
            }
            std::cout << (ok ? "ok " : "error: ") << line.toStdString() << std::endl;
        }
    }
    sensor.reset();
    if (!link.empty()) {
        ::unlink(link.c_str());
    }
    ::close(slave);
    return 0;
}
