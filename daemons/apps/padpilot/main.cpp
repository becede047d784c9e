// padpilot: drives the robot with a joystick through the robot API. One plain loop on the main
// thread reads the joystick without blocking, sends a drive command every 20 ms while a stick is
// deflected and pumps the API's events. SIGINT ends the loop after its cycle with a zero command;
// SIGTERM ends the program at once (drivecore stops the wheels 500 ms after the last command).
//
// Its console leaves by the output streams' console (printConsole): a terminal or file that
// takes nothing (a frozen filesystem) holds up a writer thread only, never the loop, and what
// does not fit is dropped, so the robot is driven on and signals still end the program.

#include "CommandLine.h"
#include "Drive.h"

#include "zel/joystick/Joystick.h"
#include "zel/valdrimo/api2/Robot.h"
#include "zel/valdrimo/daemons/AppendWriter.h"

#include <algorithm>
#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

namespace api2 = zel::valdrimo::api2;
using zel::joystick::JoystickException;

namespace {
// A line of padpilot's own on standard output or error, never written on the loop's thread.
void out(const std::string& line) {
    zel::valdrimo::daemons::printConsole(STDOUT_FILENO, QByteArray::fromStdString(line + '\n'));
}
void err(const std::string& line) {
    zel::valdrimo::daemons::printConsole(STDERR_FILENO, QByteArray::fromStdString(line + '\n'));
}
} // namespace

class MyCom : public api2::Com {
public:
    using Com::Com;

protected:
    void connectedEvent() override { out("Connected."); }
    void connectionClosedEvent() override { out("Connection closed."); }
    void errorEvent(const char* text) override { err(std::string("Error: ") + text); }
};

class MyBumper : public api2::Bumper {
protected:
    void bumperEvent(bool hasContact) override;
};

namespace {

MyCom com("example_joystick");
api2::OmniDrive omniDrive;
MyBumper bumper;
zel::joystick::Joystick joystick;
volatile std::sig_atomic_t run = 1;
bool verbose = false;

void onSigint(int) {
    run = 0;
}

void printHelp() {
    zel::valdrimo::daemons::printAsked(STDOUT_FILENO,
                                       QByteArray::fromStdString(padpilot::helpText()));
}

void init(const std::string& host) {
    out("Connecting to ..." + host);
    com.setAddress(host.c_str());
    com.setAutoReconnectEnabled(true);
    com.connectToServer(false);
}

void drive() {
    zel::joystick::Joystick::State state;
    padpilot::DriveState loop;
    while (run) {
        joystick.getState(&state);
        if (!state.connected) {
            out("Joystick disconnected");
            break;
        }
        const padpilot::DriveStep step =
            padpilot::driveStep(loop, state.axes, state.buttons, bumper.value());
        if (step.send)
            omniDrive.setVelocity(step.sent.vx, step.sent.vy, step.sent.omega);
        if (verbose)
            zel::valdrimo::daemons::printConsole(STDOUT_FILENO,
                                                 QByteArray::fromStdString(step.verboseText()));
        if (step.extraSleepMs)
            api2::msleep(step.extraSleepMs);
        com.processEvents();
        api2::msleep(padpilot::cycleMs);
    }
    omniDrive.setVelocity(0, 0, 0);
}

void destroy() {
    com.disconnectFromServer();
}

} // namespace

void MyBumper::bumperEvent(bool hasContact) {
    if (verbose)
        out(std::string("Bumper has ") + (hasContact ? "contact" : "no contact"));
}

int main(int argc, char** argv) {
    padpilot::Options options;
    switch (padpilot::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), options)) {
    case padpilot::Parse::Run:
        break;
    case padpilot::Parse::Help:
        printHelp();
        return 0;
    case padpilot::Parse::Usage:
        printHelp();
        return 1;
    }
    verbose = options.verbose;

    // Without SA_RESTART: the handler only clears the flag the loop reads each cycle.
    struct sigaction action = {};
    action.sa_handler = onSigint;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    int code = 0;
    try {
        const std::vector<std::string> found = joystick.getAvailableJoysticks();
        if (found.empty())
            throw JoystickException("No joysticks available");
        out("Found joysticks");
        for (const std::string& path : found)
            out(path);

        int index = 0;
        if (options.hasDevice) {
            const auto it = std::find(found.begin(), found.end(), options.device);
            if (it == found.end()) {
                // Nothing could be driven: an error, not a normal end.
                out("Device " + options.device + " is not in the list of available joysticks");
                api2::shutdown();
                return 1;
            }
            index = static_cast<int>(it - found.begin());
        }
        out("Connecting to joystick " + found[static_cast<std::size_t>(index)]);
        joystick.selectDevice(index);

        init(options.host);
        drive();
        destroy();
    } catch (const api2::ValdrimoException& e) {
        err(std::string("Com Error: ") + e.what());
        code = 1;
    } catch (const JoystickException& e) {
        err(std::string("Joystick error: ") + e.what());
        code = 1;
    } catch (const std::exception& e) {
        err(std::string("Error: ") + e.what());
        code = 1;
    } catch (...) {
        err("Unknow Error");
        code = 1;
    }
    api2::shutdown();
    return code;
}
