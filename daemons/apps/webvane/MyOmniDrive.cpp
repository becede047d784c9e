/*
 * Reads the drive limits from configuration, parses [vx, vy, omega] HTTP bodies, checks each
 * component against its limit and passes accepted commands to setVelocity. A countdown of 5 ticks
 * of 100 ms, re-armed by singleton(), sends one stop when requests cease. Reading and checking are
 * free functions taking the lookup and limits as arguments, so they work without a robot object;
 * MyOmniDrive reads its limits once at construction and uses them for every setData.
 */
#include "MyOmniDrive.h"

#include "AdminUtil.h"
#include "configuration.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace {
float readLimit(const std::function<QString(const QString&, const QString&)>& lookup,
                const char* key, const char* def, QStringList* problems) {
    const QString text = lookup(QString::fromLatin1(key), QString::fromLatin1(def));
    bool ok = false;
    const float value = text.toFloat(&ok);
    // isfinite refuses infinities and NaN and the sign test negative values; 0 itself is accepted.
    if (ok && std::isfinite(value) && value >= 0)
        return value;
    if (problems)
        problems->append(QStringLiteral("Error: MyOmniDrive - %1 = \"%2\" is no limit; using 0")
                             .arg(QString::fromLatin1(key), text));
    // A bad limit becomes 0, under which only a component of exactly 0 passes: with vxmax "abc",
    // [0.1, 0, 0] is refused.
    return 0;
}

// The name fills both %1 places, value %2 and limit %3: vx 2.5 against 2 reads "vx out of bounds :
// vx = 2.5 | limit = 2".
QString boundsMessage(const char* name, float value, float limit) {
    return QStringLiteral("Error: MyOmniDrive::setData - %1 out of bounds : %1 = %2 | limit = %3")
        .arg(QString::fromLatin1(name))
        .arg(double(value))
        .arg(double(limit));
}
} // namespace

DriveLimits readDriveLimits(const std::function<QString(const QString&, const QString&)>& lookup,
                            QStringList* problems) {
    DriveLimits limits;
    limits.vxmax = readLimit(lookup, "Omnidrive/vxmax", "2", problems);
    limits.vymax = readLimit(lookup, "Omnidrive/vymax", "2", problems);
    limits.omegamax = readLimit(lookup, "Omnidrive/omegamax", "3", problems);
    return limits;
}

bool parseDriveCommand(const QByteArray& body, DriveCommand* command, QString* error) {
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = parseError.errorString();
        return false;
    }
    const QJsonArray array = doc.array();
    command->vx = float(array.at(0).toDouble(0));
    command->vy = float(array.at(1).toDouble(0));
    command->omega = float(array.at(2).toDouble(0));
    return true;
}

QString driveCommandProblem(const DriveCommand& command, const DriveLimits& limits) {
    // Components are checked in order vx, vy, omega and only the first failing one is reported; a
    // number such as 1e40 becomes infinity on the float cast and fails here.
    if (!(std::fabs(command.vx) <= limits.vxmax))
        return boundsMessage("vx", command.vx, limits.vxmax);
    if (!(std::fabs(command.vy) <= limits.vymax))
        return boundsMessage("vy", command.vy, limits.vymax);
    if (!(std::fabs(command.omega) <= limits.omegamax))
        return boundsMessage("omega", command.omega, limits.omegamax);
    return QString();
}

// configValue serves as the lookup, and any limit problems are logged once, here at creation.
MyOmniDrive::MyOmniDrive() : m_idle(100, 5, [this] { setVelocity(0, 0, 0); }) {
    QStringList problems;
    m_limits = readDriveLimits(configValue, &problems);
    for (const QString& problem : problems)
        logMessage(problem, 0);
}

MyOmniDrive::~MyOmniDrive() = default;

MyOmniDrive* MyOmniDrive::singleton() {
    MyOmniDrive* drive = Singleton<MyOmniDrive>::singleton();
    if (drive)
        drive->m_idle.rearm();
    return drive;
}

bool MyOmniDrive::setData(const QByteArray& body) {
    DriveCommand command;
    QString error;
    if (!parseDriveCommand(body, &command, &error)) {
        limitedLog("Error: MyOmniDrive::setData", 0,
                   "Error: MyOmniDrive::setData - Invalid JSON: %1", error);
        return false;
    }
    const QString problem = driveCommandProblem(command, m_limits);
    if (!problem.isEmpty()) {
        limitedLog("Error: MyOmniDrive::setData", 0, "%1", problem);
        // A command out of limits stops the robot at once, while invalid JSON above leaves the
        // last velocity running until the countdown sends its stop.
        setVelocity(0, 0, 0);
        return false;
    }
    setVelocity(command.vx, command.vy, command.omega);
    return true;
}
