// padpilot: drives the robot with a joystick through the robot API. One plain loop on the main
// thread reads the joystick without blocking, sends a drive command every 20 ms while a stick is
// deflected and pumps the API's events. SIGINT ends the loop after its cycle with a zero command;
// SIGTERM ends the program at once (drivecore stops the wheels 500 ms after the last command).

#include "CommandLine.h"
#include "Drive.h"

#include "zel/joystick/Joystick.h"
#include "zel/valdrimo/api2/Robot.h"

#include <algorithm>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

namespace api2 = zel::valdrimo::api2;
using zel::joystick::JoystickException;

class MyCom : public api2::Com {
public:
    using Com::Com;

protected:
    void connectedEvent() override { std::cout << "Connected." << std::endl; }
    void connectionClosedEvent() override { std::cout << "Connection closed." << std::endl; }
    void errorEvent(const char* text) override { std::cerr << "Error: " << text << std::endl; }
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
    std::cout << padpilot::helpText() << std::flush;
}

void init(const std::string& host) {
    std::cout << "Connecting to ..." << host << std::endl;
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
            std::cout << "Joystick disconnected" << std::endl;
            break;
        }
        const padpilot::DriveStep step =
            padpilot::driveStep(loop, state.axes, state.buttons, bumper.value());
        if (step.send)
            omniDrive.setVelocity(step.sent.vx, step.sent.vy, step.sent.omega);
        if (verbose)
            std::cout << step.verboseText() << std::flush;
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
        std::cout << "Bumper has " << (hasContact ? "contact" : "no contact") << std::endl;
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
        std::cout << "Found joysticks" << std::endl;
        for (const std::string& path : found)
            std::cout << path << std::endl;

        int index = 0;
        if (options.hasDevice) {
            const auto it = std::find(found.begin(), found.end(), options.device);
            if (it == found.end()) {
                // Nothing could be driven: an error, not a normal end.
                std::cout << "Device " << options.device
                          << " is not in the list of available joysticks" << std::endl;
                api2::shutdown();
                return 1;
            }
            index = static_cast<int>(it - found.begin());
        }
        std::cout << "Connecting to joystick " << found[static_cast<std::size_t>(index)]
                  << std::endl;
        joystick.selectDevice(index);

        init(options.host);
        drive();
        destroy();
    } catch (const api2::ValdrimoException& e) {
        std::cerr << "Com Error: " << e.what() << std::endl;
        code = 1;
    } catch (const JoystickException& e) {
        std::cerr << "Joystick error: " << e.what() << std::endl;
        code = 1;
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        code = 1;
    } catch (...) {
        std::cerr << "Unknow Error" << std::endl;
        code = 1;
    }
    api2::shutdown();
    return code;
}
