#pragma once
// Drive commands from HTTP clients, with limits and a dead-man stop: every accepted request
// re-arms a countdown of 5 ticks of 100 ms, and when it runs out one stop is sent, so the robot
// stops 400 to 500 ms after the last command unless the client keeps sending.

#include "utils.h"

#include "zel/valdrimo/api2/Robot.h"

#include <QByteArray>
#include <QString>
#include <functional>

// The limits of the three components (m/s, m/s, rad/s).
struct DriveLimits {
    float vxmax = 0, vymax = 0, omegamax = 0;
};

// Reads the limits with lookup(key, default) from "Omnidrive/vxmax" ("2"), "Omnidrive/vymax"
// ("2") and "Omnidrive/omegamax" ("3"). A text that is no number, not finite or negative counts
// as 0, and a text saying so is appended to problems.
DriveLimits readDriveLimits(const std::function<QString(const QString&, const QString&)>& lookup,
                            QStringList* problems);

struct DriveCommand {
    float vx = 0, vy = 0, omega = 0;
};

// The body [vx, vy, omega]: a missing element or one that is not a number is 0, more elements
// are ignored, a document that is not an array is all 0. False with the parser's text on invalid
// JSON.
bool parseDriveCommand(const QByteArray& body, DriveCommand* command, QString* error);

// Empty when every component lies within its limit (|v| <= limit, so a value that is not a
// number never passes); else the message naming the first one that does not.
QString driveCommandProblem(const DriveCommand& command, const DriveLimits& limits);

class MyOmniDrive : public zel::valdrimo::api2::OmniDrive, public Singleton<MyOmniDrive> {
public:
    // Reads the limits; starts the dead-man tick on the creating (main) thread.
    MyOmniDrive();
    ~MyOmniDrive() override;

    // Re-arms the dead-man stop, then returns the instance. Any thread.
    static MyOmniDrive* singleton();

    // Applies a drive body; an invalid body leaves the drive as it is, a command out of limits
    // stops the robot; both return false. Any thread.
    bool setData(const QByteArray& body);

    const DriveLimits& limits() const { return m_limits; }

private:
    DriveLimits m_limits;
    IdleCountdown m_idle;
};
