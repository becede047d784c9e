/*
 * Starts drivecore: parses the command line, sets up the daemon and its log, reads the
 * configuration and refuses to drive unless the drive layout and control settings pass their
 * checks. It then opens the board link and arms the crash stop with a stop frame. It creates the
 * main bus client with the wheel set-point topics off, and wires readings, gyroscope options and
 * commands between McuLink, Odometry, Motor and the bus. With the reset or FPGA-power options it
 * sends those board commands once and ends; otherwise it connects the bus, starts a SetpointReader
 * and runs the event loop, stopping the wheels afterwards.
 */
#include "Client.h"
#include "CommandLine.h"
#include "ControlSettings.h"
#include "DriveSystem.h"
#include "FatalStop.h"
#include "McuLink.h"
#include "Motor.h"
#include "Odometry.h"
#include "SetpointReader.h"

#include "platform/daemon/Daemon.h"
#include "zel/valdrimo/daemons/AppendWriter.h"
#include "zel/valdrimo/daemons/Config.h"
#include "zel/valdrimo/daemons/Log.h"

#include <QCoreApplication>
#include <QStringList>
#include <unistd.h>

using zel::valdrimo::daemons::Config;
using zel::valdrimo::daemons::Daemon;
using zel::valdrimo::daemons::Log;

// Null until the Daemon exists and again after teardown; the Motor log connection in
// connectCommands relies on it being set.
Log* logHandler = nullptr;
// Created only when driving is allowed; deleted and reset to null at teardown.
McuLink* mculink = nullptr;

namespace {
// Passed to the Daemon, systemConfigFile and readDaemonParameters alike.
const QString kProgram = QStringLiteral("drivecore");

void printUsage() {
    for (const QString& line : usageLines())
        zel::valdrimo::daemons::printAsked(STDOUT_FILENO, line.toLatin1() + '\n');
}

// The Config singleton returns def when the key is absent.
QString configValue(const char* key, const char* def) {
    return Config::singleton()->value(QString::fromLatin1(key), QString::fromLatin1(def));
}

// QString::toFloat gives 0 for text that is not a number, so a malformed value reaches
// checkDriveLayout as 0, not as the default.
float configFloat(const char* key, const char* def) {
    return configValue(key, def).toFloat();
}

// Only the exact text "mecanum" picks the mecanum chassis; any other value, a misspelling
// included, gives the omni layout and its keys.
DriveLayout readLayout() {
    DriveLayout layout;
    if (configValue("General/drivesystem", "omni") == QLatin1String("mecanum")) {
        layout.type = Chassis::Mecanum;
        layout.rw = configFloat("MecanumDriveLayout/rw", "0.060");
        layout.gear = configFloat("MecanumDriveLayout/gear", "32.0");
        layout.lr = configFloat("MecanumDriveLayout/left_to_right_wheel", "0.52");
        layout.fr = configFloat("MecanumDriveLayout/front_to_rear_wheel", "0.55");
    } else {
        layout.type = Chassis::Omni;
        layout.rb = configFloat("OmniDriveLayout/rb", "0.132");
        layout.rw = configFloat("OmniDriveLayout/rw", "0.060");
        layout.gear = configFloat("OmniDriveLayout/gear", "32.0");
    }
    return layout;
}

// The geometry and the limits that the control loop will drive with; empty when usable.
QString drivingProblem(const DriveLayout& layout, ControlSettings* settings) {
    // A layout problem returns before the control settings are read, so settings stays unfilled in
    // that case.
    QString problem = checkDriveLayout(layout);
    if (!problem.isEmpty())
        return problem;
    // readControlSettings names the keys and defaults; each lookup goes to the Config singleton.
    readControlSettings(
        [](const QString& key, const QString& def) { return Config::singleton()->value(key, def); },
        settings);
    return checkControlSettings(*settings);
}

// Default connections: each board signal is republished on the bus setter of the matching topic.
void connectBoardReadings(McuLink* link, Client* bus) {
    QObject::connect(link, &McuLink::allMotorReadings, bus, &Client::set_motor_readings);
    QObject::connect(link, &McuLink::distanceSensorReadings, bus, &Client::set_distance_sensors);
    QObject::connect(link, &McuLink::allAnalogInputs, bus, &Client::set_analog_input);
    QObject::connect(link, &McuLink::allDigitalInputs, bus, &Client::set_digital_input);
    QObject::connect(link, &McuLink::bumper, bus, &Client::set_bumper);
    QObject::connect(link, &McuLink::charger0Info, bus, &Client::set_charger0_info);
    QObject::connect(link, &McuLink::charger1Info, bus, &Client::set_charger1_info);
    QObject::connect(link, &McuLink::charger2Info, bus, &Client::set_charger2_info);
    QObject::connect(link, &McuLink::charger0Version, bus, &Client::set_charger0_version);
    QObject::connect(link, &McuLink::charger1Version, bus, &Client::set_charger1_version);
    QObject::connect(link, &McuLink::charger2Version, bus, &Client::set_charger2_version);
    QObject::connect(link, &McuLink::charger0Error, bus, &Client::set_charger0_error);
    QObject::connect(link, &McuLink::charger1Error, bus, &Client::set_charger1_error);
    QObject::connect(link, &McuLink::charger2Error, bus, &Client::set_charger2_error);
    QObject::connect(link, &McuLink::powerButton, bus, &Client::set_power_button);
    QObject::connect(link, &McuLink::powerSourceReadings, bus, &Client::set_battery);
    QObject::connect(link, &McuLink::motor_debug, bus, &Client::set_motor_debug);
    QObject::connect(link, &McuLink::kalmeno_charger_info, bus, &Client::set_kalmeno_charger_info);
    QObject::connect(link, &McuLink::controllerinfo, bus, &Client::set_controllerinfo);
}

// Chooses the odometry's gyroscope source and the internal gyroscope's publishing, logging and
// scale from bus parameters, logging each choice.
void settleGyroscopes(McuLink* link, Client* bus, Odometry* odometry, Log* log) {
    // The internal gyroscope for odometry excludes the external one: the external topic is
    // subscribed only when the internal one is off.
    if (bus->getParameter(QStringLiteral("~/odometry/use_internal_gyroscope"), false).toBool()) {
        log->log(QStringLiteral("Using internal gyro for odometry"), 0);
        QObject::connect(link, &McuLink::gyroZAngle, odometry, &Odometry::setGyroscopeInternal);
        link->setPollGyroAngle(true);
    } else {
        log->log(QStringLiteral("Not using internal gyro for odometry"), 0);
        if (bus->getParameter(QStringLiteral("~/odometry/use_microfinity_gyroscope"), false)
                .toBool()) {
            log->log(QStringLiteral("Using microfinity gyro for odometry"), 0);
            bus->set_zel_valdrimo_rpc_gyroscope_ext_enabled(true);
            QObject::connect(bus, &Client::gyroscope_ext_changed, odometry,
                             &Odometry::setGyroscopeExt);
        } else {
            log->log(QStringLiteral("Not using microfinity gyro for odometry"), 0);
        }
    }
    // Independent of the odometry choice: both paths may switch on polling of the gyro angle, and
    // gyroZAngle then feeds both receivers.
    if (bus->getParameter(QStringLiteral("~/internal_gyroscope/publish"), true).toBool()) {
        log->log(QStringLiteral("Publishing internal gyroscop"), 0);
        QObject::connect(link, &McuLink::gyroZAngle, bus, &Client::set_gyroscope);
        link->setPollGyroAngle(true);
    } else {
        log->log(QStringLiteral("Not publishing internal gyroscop"), 0);
    }
    if (bus->getParameter(QStringLiteral("~/internal_gyroscope/log"), false).toBool()) {
        log->log(QStringLiteral("Logging internal gyroscope data"), 0);
        link->setLogGyroSamples(true);
    } else {
        log->log(QStringLiteral("Not logging internal gyroscope data"), 0);
    }
    // Read as a double with default 1.0, then narrowed to float for the link.
    const float scale =
        float(bus->getParameter(QStringLiteral("~/internal_gyroscope/gyroScale"), 1.0).toDouble());
    log->log(QStringLiteral("Set gyro scale to %1").arg(double(scale)), 0);
    link->setGyroScale(scale);
}

// The motor-3 wiring exists only when a Motor was made, so on mecanum nothing here receives
// motor3_setpoint.
void connectCommands(McuLink* link, Client* bus, Odometry* odometry, Motor* motor) {
    QObject::connect(link, &McuLink::allMotorReadings, odometry, &Odometry::set_motor_readings);
    QObject::connect(odometry, &Odometry::odometry, bus, &Client::set_odometry);
    QObject::connect(bus, &Client::set_odometry_changed, odometry,
                     &Odometry::on_set_odometry_changed);
    // The board link starts and stops with the bus connection, so losing the bus stops the link.
    QObject::connect(bus, &Client::is_connected, link, &McuLink::start);
    QObject::connect(bus, &Client::is_disconnected, link, &McuLink::stop);
    QObject::connect(bus, &Client::motor0_reset_position_changed, link,
                     &McuLink::motor0_reset_position);
    QObject::connect(bus, &Client::motor1_reset_position_changed, link,
                     &McuLink::motor1_reset_position);
    QObject::connect(bus, &Client::motor2_reset_position_changed, link,
                     &McuLink::motor2_reset_position);
    QObject::connect(bus, &Client::motor3_reset_position_changed, link,
                     &McuLink::motor3_reset_position);
    QObject::connect(bus, &Client::charger0_clear_error_changed, link,
                     &McuLink::charger0_clear_error);
    QObject::connect(bus, &Client::charger1_clear_error_changed, link,
                     &McuLink::charger1_clear_error);
    QObject::connect(bus, &Client::charger2_clear_error_changed, link,
                     &McuLink::charger2_clear_error);
    QObject::connect(bus, &Client::start_hotswap_changed, link, &McuLink::start_hotswap);
    QObject::connect(bus, &Client::start_motor_debug_changed, link, &McuLink::start_motor_debug);
    if (motor) {
        QObject::connect(bus, &Client::motor3_setpoint_changed, motor, &Motor::set_motor_setpoint);
        QObject::connect(motor, &Motor::motor_setpoint_changed, link,
                         &McuLink::set_motor3_setpoint);
        QObject::connect(motor, &Motor::overCurrentCutOff, link, &McuLink::cutOffMotor);
        QObject::connect(link, &McuLink::allMotorReadings, motor, &Motor::set_motor_readings);
        QObject::connect(bus, &Client::set_motor3_mode_changed, motor, &Motor::set_motor_mode);
        QObject::connect(motor, &Motor::gripper_state_changed, bus, &Client::set_gripper_state);
        // Queued, so Motor's records reach the logger through the main event loop.
        QObject::connect(motor, &Motor::log, logHandler, qOverload<const QString&, int>(&Log::log),
                         Qt::QueuedConnection);
        QObject::connect(motor, &Motor::piControllerEnabledChanged, link,
                         &McuLink::setPiControllerEnabled);
    }
    QObject::connect(bus, &Client::set_pid_parameters_changed, link, &McuLink::set_pid_parameters);
    QObject::connect(bus, &Client::setQX42Address, link, &McuLink::setQX42Address);
    QObject::connect(bus, &Client::set_emergency_bumper_changed, link,
                     &McuLink::set_emergency_bumper);
    QObject::connect(bus, &Client::set_digital_output_changed, link, &McuLink::set_digital_output);
    QObject::connect(bus, &Client::set_digital_output_array_changed, link,
                     &McuLink::set_digital_output_array);
    QObject::connect(bus, &Client::set_relay_changed, link, &McuLink::set_relay);
    QObject::connect(bus, &Client::set_relay_array_changed, link, &McuLink::set_relay_array);
}
} // namespace

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    CommandLine cl;
    // A non-negative result is the exit code to end with at once; a negative one means carry on.
    const int parsed = parseCommandLine(args, &cl, printUsage);
    if (parsed >= 0)
        return parsed;

    // The plain poll-based event dispatcher: a socket notifier switched on and off for each bus
    // write costs it no wake-up of the loop, and its timers are not rounded to whole
    // milliseconds twice over.
    qputenv("QT_NO_GLIB", "1");
    Daemon daemon(argc, argv, cl, kProgram, QStringLiteral("/var/log/drivecore"));
    // Registered so QVector<bool> arguments can travel through queued connections.
    qRegisterMetaType<QVector<bool>>("QVector<bool>");
    logHandler = daemon.log();

    Config::init(zel::valdrimo::daemons::systemConfigFile(kProgram));
    // 0 forces omni and 1 mecanum, overriding the configured value; any other value leaves it.
    if (cl.driveSystem == 0 || cl.driveSystem == 1)
        Config::singleton()->setValue(QStringLiteral("General/drivesystem"),
                                      cl.driveSystem == 1 ? QStringLiteral("mecanum")
                                                          : QStringLiteral("omni"));
    // Logged after the override, so the log shows the values this run uses.
    for (const QString& key : Config::singleton()->keys())
        logHandler->log(QStringLiteral("%1: %2").arg(key, Config::singleton()->value(key)), 0);

    const DriveLayout layout = readLayout();
    // Stays 1 on every path that does not finish normally: refused settings or an unopened board.
    int result = 1;
    Client* bus = nullptr;
    Motor* motor = nullptr;

    ControlSettings settings;
    // An empty problem means usable; settings is then filled and later supplies the real-time
    // priority.
    const QString problem = drivingProblem(layout, &settings);
    if (!problem.isEmpty()) {
        logHandler->log(QStringLiteral("Refusing to drive: %1").arg(problem), 0);
    } else {
        DriveSystem::init(layout);
        Odometry::init();
        mculink = new McuLink;
        mculink->setVerbosity(cl.verbosity - 1);
        mculink->setDriveLayout(layout);
        // Also from the set-point reader's thread: the logger bounds what other threads hand it.
        QObject::connect(mculink, &McuLink::log, logHandler,
                         qOverload<const QString&, int>(&Log::log), Qt::DirectConnection);
        QObject::connect(Odometry::singleton(), &Odometry::log, logHandler,
                         qOverload<const QString&, int>(&Log::log));

        // Without a device, open() chooses one itself; the log below tells "not found" apart from
        // a named path that failed.
        if (!cl.device.isEmpty())
            mculink->open(cl.device.toLatin1().constData());
        else
            mculink->open();
        if (!mculink->isOpen()) {
            logHandler->log(cl.device.isEmpty()
                                ? QStringLiteral("Valdrimo3-IO-Board not found")
                                : QStringLiteral("Could not open %1").arg(cl.device),
                            0);
        } else {
            // The stop frame for all kMotorCount motors and the link's descriptor are handed to
            // fatalstop before driving starts. A failure to arm is only logged, and driving goes
            // on.
            const QByteArray stop = zel::valdrimo3::mculink::McuLink::stopFrame(kMotorCount);
            if (!fatalstop::arm(mculink->fd(), stop.constData(), std::size_t(stop.size())))
                logHandler->log(
                    QStringLiteral("A crash would leave the board's set-points as they are"), 0);
            // Skipped for the one-shot reset and FPGA-power runs, which end without driving.
            if (!cl.reset && !cl.fpgaPower) {
                // A drivecore that died while driving left the board turning: it stands still
                // now, before the bus, the parameters and the start-up exchange are waited for.
                mculink->stopWheels();
            }
            // Also sets the global client; both pointers are cleared at teardown.
            client = bus = new Client;
            // The wheels' set-points come on a connection of their own (SetpointReader).
            SetpointReader::enableSetpointTopics(bus, false);
            zel::valdrimo::daemons::readDaemonParameters(bus, kProgram);
            // Only the omni chassis gets a Motor for the last channel; otherwise motor stays null
            // and connectCommands skips its wiring.
            if (layout.type == Chassis::Omni)
                motor = new Motor(kLastMotor);

            daemon.attachClient(bus);
            connectBoardReadings(mculink, bus);
            settleGyroscopes(mculink, bus, Odometry::singleton(), logHandler);
            connectCommands(mculink, bus, Odometry::singleton(), motor);

            // Each command is followed by a transmit, so the FPGA-power frame leaves before the
            // reset is asked for.
            if (cl.reset || cl.fpgaPower) {
                // One-shot board commands; the bus is never contacted. A link that closed on a
                // failed write did not deliver the frame.
                if (cl.fpgaPower)
                    mculink->setFpgaPower(cl.fpgaPowerValue);
                mculink->transmit();
                if (cl.reset)
                    mculink->resetLpc(cl.bootloader);
                mculink->transmit();
                // A link that closed on a failed write makes the run fail.
                result = mculink->isOpen() ? 0 : 1;
                // No event loop runs on this path, so pending events are handled once here.
                QCoreApplication::processEvents();
            } else {
                // The control thread starts with the first bus connection and says what came of
                // its real-time policy.
                mculink->setRealtimePriority(settings.realtimePriority);
                zel::valdrimo::daemons::connectDaemon(bus, cl.server);
                // Lives only for the loop: end() joins its thread before the link it calls into is
                // stopped and deleted.
                SetpointReader setpoints(mculink, logHandler);
                QObject::connect(&setpoints, &SetpointReader::motion, Odometry::singleton(),
                                 &Odometry::setMotorSetpointNotZero);
                // The reader connects to the same address as main's bus client.
                setpoints.start(bus->address());
                result = QCoreApplication::exec();
                // Joined before stopWheels, so no set-point from the reader's thread can follow
                // the stop.
                setpoints.end();
                // Whatever ended the loop (a signal, a board that stopped answering), the wheels
                // must not keep their last speed.
                mculink->stopWheels();
            }
        }
    }

    // Records queued by the controller before the end still reach the log.
    QCoreApplication::processEvents();
    // Motor, whose signals go to the link, is deleted before the link, and the bus after it.
    delete motor;
    delete mculink;
    mculink = nullptr;
    delete bus;
    // Clears the global set together with bus, so it never points at a deleted client.
    client = nullptr;
    // Config, Odometry and DriveSystem are finished only after the objects that used them are
    // gone.
    Config::done();
    Odometry::done();
    DriveSystem::done();
    logHandler = nullptr; // the logger goes with the daemon, last
    return result;
}
