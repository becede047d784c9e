// A program that uses the robot API without Qt of its own, as the joystick program does: one
// Com, a plain loop that pumps, a drive command, the bumper, and the library's shutdown.
//   api2_plain_client <address>
// Prints "Connected." once connected, sends (0.25, 0, 0), waits for bumper contact, prints
// "Bumper has contact", sends a stop and ends after shutdown() with 0 (1 after 60 s).

#include "zel/valdrimo/api2/Robot.h"

#include <chrono>
#include <iostream>

namespace api2 = zel::valdrimo::api2;

namespace {
class PlainCom : public api2::Com {
public:
    using Com::Com;

protected:
    void connectedEvent() override { std::cout << "Connected." << std::endl; }
    void connectionClosedEvent() override { std::cout << "Connection closed." << std::endl; }
    void errorEvent(const char* text) override { std::cerr << "Error: " << text << std::endl; }
};

PlainCom com("example_plain");
api2::OmniDrive drive;
api2::Bumper bumper;
} // namespace

int main(int argc, char** argv) {
    try {
        com.setAddress(argc > 1 ? argv[1] : "");
        com.setAutoReconnectEnabled(true);
        com.connectToServer(false);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool sent = false;
        while (!bumper.value() && std::chrono::steady_clock::now() < end) {
            com.processEvents();
            if (com.isConnected() && !sent) {
                drive.setVelocity(0.25f, 0, 0);
                sent = true;
            }
            api2::msleep(20);
        }
        if (bumper.value())
            std::cout << "Bumper has contact" << std::endl;
        drive.setVelocity(0, 0, 0);
        com.disconnectFromServer();
        api2::shutdown();
        return bumper.value() ? 0 : 1;
    } catch (const api2::ValdrimoException& e) {
        std::cerr << "Com Error: " << e.what() << std::endl;
        api2::shutdown();
        return 1;
    }
}
