#pragma once
// drivecore as a process between the real bus server and a simulated IO board on a
// pseudo-terminal, found through the sandbox's by-id folder as on the robot.

#include "BusPeer.h"
#include "sim/ioboard/SimBoard.h"
#include "testkit.h"

#include <QStringList>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace drivecoretest {

// Set-points of one request frame, by motor; -1: the frame carried none for that motor.
struct Setpoints {
    int64_t usec = 0;
    int rpm[4] = {-1, -1, -1, -1};
    bool any() const { return rpm[0] != -1 || rpm[1] != -1 || rpm[2] != -1 || rpm[3] != -1; }
};
Setpoints setpointsOf(const sim::ioboard::SimBoard::Frame& frame);
// Whether a request frame is a control tick (it asks for the motor readings).
bool isTick(const sim::ioboard::SimBoard::Frame& frame);
// Whether a request frame carries a set-point other than 0 for any motor.
bool driving(const sim::ioboard::SimBoard::Frame& frame);
// Whether a request frame sets every motor to 0.
bool allStopped(const sim::ioboard::SimBoard::Frame& frame);
// A request frame's size on the line, as the link writes it (head, escaped length, body, checksum).
int frameLineSize(const sim::ioboard::SimBoard::Frame& frame);
// Publishes all 16 board requests a client can ask for, once: PID gains and a position reset for
// each motor, each charger's error clear, the hot-swap, a motor's debug trace, the outputs (one
// and all) and the relays. The outputs and relays follow the round: the board's state shows
// "outputs <floodOutputs(round)> relays <floodRelays(round)>" once the latest came through.
void requestEverything(zel::valdrimo::rpc::Client& client, int round);
int floodOutputs(int round);
int floodRelays(int round);
// drivecore's control thread (the tick and the board's I/O), found by its name; 0 when none.
pid_t controlThread(pid_t pid);
// Runs the test's Qt events until the simulated board's clock reaches usec.
void pauseUntil(int64_t usec);

struct RigOptions {
    RigOptions(std::string conf_ = {}, std::vector<std::string> args_ = {},
               QStringList boardSetup_ = {}, bool waitForTick_ = true)
        : conf(std::move(conf_)), args(std::move(args_)), boardSetup(std::move(boardSetup_)),
          waitForTick(waitForTick_) {}

    std::string conf;                 // /etc/valdrimo/drivecore.conf
    std::vector<std::string> args;    // besides -server=
    std::vector<std::string> busArgs; // the bus server's, after -listen=127.0.0.1:0
    QStringList boardSetup;           // board commands before drivecore starts
    bool waitForTick;
    std::function<void(const testkit::Sandbox&)> prepare; // before drivecore starts
    testkit::ProcessOptions process;                      // how drivecore runs
};

// The harness (bus server, simulated board, the calling thread) runs real-time below drivecore
// while this lives, so that its time stamps and deliveries are not a CPU hog's; what the thread
// starts after resetOnFork() (drivecore, the hog) starts as an ordinary process. Needs root.
struct RealTimeHarness {
    RealTimeHarness();
    ~RealTimeHarness();
    static void resetOnFork();
};

// The bus server's option that has it listen on every address, testkit::AnotherHost::server
// included.
inline const std::vector<std::string> EveryAddress = {"-listen=0.0.0.0:0"};

// An omnidrive value as the bus carries it, stamped `sent` (0: not stamped).
QByteArray omnidriveFrame(float vx, float vy, float omega, qint64 sent = 0);
// Publishes omnidrive on a bare connection to the bus server (Rig::connectFromAnotherHost).
void publishOmnidrive(int fd, float vx, float vy, float omega);

class Rig {
public:
    explicit Rig(const RigOptions& options = {});
    ~Rig();

    testkit::Sandbox sandbox;
    std::unique_ptr<testkit::BusServer> bus;
    sim::ioboard::SimBoard board;
    std::unique_ptr<testkit::Process> drivecore;
    std::unique_ptr<BusPeer> peer;

    // Starts drivecore again as the constructor did (the last one must have ended), without
    // waiting for its start-up exchange.
    void restartDrivecore();

    QString boardCommand(const QString& line) { return board.command(line); }
    // The board's remembered state ("setpoints a,b,c,d speeds ... outputs N relays N ...").
    QString boardState() { return board.command(QStringLiteral("state")); }
    // Frames received from index `from` on.
    QList<sim::ioboard::SimBoard::Frame> framesFrom(int from) const;
    int frameCount() const { return board.frames().size(); }
    // Waits until a frame from index `from` on satisfies pred; returns its index or -1.
    int waitForFrame(int from,
                     const std::function<bool(const sim::ioboard::SimBoard::Frame&)>& pred,
                     testkit::Deadline deadline);
    // Publishes omnidrive every 100 ms for about ms milliseconds (the watchdog stays fed);
    // returns when the last publish began on the board's clock, no later than its stamp.
    int64_t drive(float vx, float vy, float omega, int ms);

    // A client on another host, for a rig made after testkit::ownNetwork with the addresses of
    // testkit::AnotherHost and the bus server on every address (busArgs EveryAddress): a bare
    // connection from the client's address to the server's. Its socket (publishOmnidrive), or -1
    // with why.
    int connectFromAnotherHost(std::string* why);

private:
    std::vector<std::string> m_args;
    testkit::ProcessOptions m_process;
};

} // namespace drivecoretest
