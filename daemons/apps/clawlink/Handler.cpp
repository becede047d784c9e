/*
 * Bridges clawlink's bus client and the grappler's serial thread. init() starts a one-second timer
 * that waits for the device file, opens the port, then sets the readings interval. Once the serial
 * thread reports it is ready, it asks for the firmware info and, if the bus is connected, for the
 * detected servos. A detection replaces hardwareInfo with every position unknown and asks for axis
 * limits, whose arrival publishes grappler_servos. Position reports pass a spike filter into
 * hardwareInfo and are published at most once per readingsInterval. Bus position commands become a
 * full table built from hardwareInfo, and are refused while any found servo's position is still
 * unknown.
 */
#include "Handler.h"

#include "Client.h"
#include "ServoUnits.h"

#include "zel/valdrimo/daemons/AppendWriter.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unistd.h>

using zel::grappler::HardwareInfo;
using zel::grappler::ServoInfo;
using zel::grappler::serial::SerialThread;
using zel::valdrimo::rpc::GrapplerServoInfo;

// device defaults to /dev/grappler when empty, and candidates holds one spike-filter entry per
// servo, all unknown at first. client may be null: then no bus signals are connected and every
// publish below is skipped.
Handler::Handler(const QString& device_, Client* client_, QObject* parent)
    : QObject(parent), serialThread(new SerialThread(this)),
      device(device_.isEmpty() ? QStringLiteral("/dev/grappler") : device_), client(client_),
      candidates(zel::grappler::servoCount, clawlink::unknownPosition) {
    serialThread->setObjectName(QStringLiteral("serialThread"));
    hardwareInfo.init();
    readingsTimer.start();

    if (client) {
        connect(client, &Client::is_connected, this, &Handler::on_client_connected);
        connect(client, &Client::grappler_set_power_changed, this,
                &Handler::on_grappler_set_power_changed);
        connect(client, &Client::grappler_set_positions_changed, this,
                &Handler::on_grappler_set_positions_changed);
        connect(client, &Client::grappler_toggle_torque_changed, this,
                &Handler::on_grappler_toggle_torque_changed);
    }
    connect(serialThread, &SerialThread::serialPortError, this,
            &Handler::on_serialThread_serialPortError);
    connect(serialThread, &SerialThread::statusReceived, this,
            &Handler::on_serialThread_statusReceived);
    connect(serialThread, &SerialThread::enableMotors, this,
            &Handler::on_serialThread_enableMotors);
    connect(serialThread, &SerialThread::storePosition, this,
            &Handler::on_serialThread_storePosition);
    connect(serialThread, &SerialThread::keepAliveReceived, this,
            &Handler::on_serialThread_keepAliveReceived);
    connect(serialThread, &SerialThread::servosDetected, this,
            &Handler::on_serialThread_servosDetected);
    connect(serialThread, &SerialThread::allServoPositions, this,
            &Handler::on_serialThread_allServoPositions);
    connect(serialThread, &SerialThread::allAxesLimits, this,
            &Handler::on_serialThread_allAxesLimits);
    connect(serialThread, &SerialThread::infoReceived, this,
            &Handler::on_serialThread_infoReceived);
    connect(serialThread, &SerialThread::communicationReady, this,
            &Handler::on_serialThread_communicationReady);
    connect(serialThread, &SerialThread::log, this, &Handler::on_serialThread_log);
}

Handler::~Handler() {
    // Both threads end and the port closes before the table and the client go.
    serialThread->close();
}

void Handler::init(bool enterBootloader_, bool reset_, bool getVersion_) {
    enterBootloader = enterBootloader_;
    reset = reset_;
    getVersion = getVersion_;
    postLog(QStringLiteral("clawlink started"));
    // One tick a second drives timerEvent until the port opens.
    timerId = startTimer(1000);
    if (client) {
        // The default threshold is 50 steps.
        const QVariant delta = client->getLocalParameter(QStringLiteral("maxPositionDelta"), 50);
        bool ok = false;
        const int steps = delta.toInt(&ok);
        // A threshold of 0 or less (or a text that is no number) takes no report at all: the
        // readings would freeze at the first position.
        if (ok && steps > 0) {
            maxPositionDelta = steps;
        } else {
            // A bad value keeps the threshold already held and is logged at level 0.
            emit log(QStringLiteral("maxPositionDelta %1 is not a positive number of steps; "
                                    "using %2")
                         .arg(delta.toString())
                         .arg(maxPositionDelta),
                     0);
        }
    }
}

// Other timers are ignored. While the device file is missing, missingTicks counts up: ticks one to
// three raise it to 3, and the fourth missing tick sees 3 > 2 and ends the application with code
// 1.
void Handler::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timerId) {
        return;
    }
    if (!QFile::exists(device)) {
        postLog(QStringLiteral("Waiting for %1 to come up").arg(device));
        if (missingTicks > 2) {
            postLog(QStringLiteral("%1 did not come up after %2 seconds").arg(device).arg(2));
            QCoreApplication::exit(1);
        }
        ++missingTicks;
        return;
    }
    // A device that exists but fails to open retries every tick without counting toward that exit.
    missingTicks = 0;
    if (!serialThread->open(device)) {
        postLog(QStringLiteral("Try #%1 opening grappler at %2").arg(1).arg(device));
        return;
    }
    // The timer is needed only until the port opens.
    killTimer(timerId);
    timerId = 0;
    postLog(QStringLiteral("grappler found at ") + serialThread->portName());
    // The bootloader request takes precedence over a plain reset.
    if (enterBootloader) {
        serialThread->sendResetDevice(true);
    } else if (reset) {
        serialThread->sendResetDevice(false);
    }
    // Example: readings_freq 10 gives 100 ms, 2000 gives 0.5, which truncates to 0 and becomes 1.
    // A tiny rate such as 1e-7 gives 1e10, which is clamped to the int maximum, and 0 or less
    // gives 100.
    const double freq =
        client ? client->getLocalParameter(QStringLiteral("readings_freq"), 10.0).toDouble() : 10.0;
    // A rate so low that its interval passes the int range stays that slow rather than wrap.
    readingsInterval =
        freq > 0 ? static_cast<int>(std::min(1000 / freq, double(std::numeric_limits<int>::max())))
                 : 100;
    if (readingsInterval <= 0) {
        readingsInterval = 1; // a rate above 1000 Hz: every report
    }
    // The logged rate is the effective one: readings_freq 3 gives an interval of 333 and logs
    // about 3.003.
    postLog(QStringLiteral("readings_freq: %1")
                .arg(static_cast<float>(1000.0f / static_cast<float>(readingsInterval)), 0, 'g'));
}

// Only found servos are listed, in table order, converted to the bus's angle and rpm units.
QVector<GrapplerServoInfo> Handler::publishedList() const {
    QVector<GrapplerServoInfo> list;
    for (const ServoInfo& servo : hardwareInfo.servos) {
        if (!servo.found) {
            continue;
        }
        GrapplerServoInfo info;
        info.found = true;
        info.channel = servo.channel;
        info.id = servo.id;
        info.angle = clawlink::positionToAngle(servo.position);
        info.speed = clawlink::speedToRpm(servo.speed);
        info.error = servo.error;
        info.cwAxisLimit = clawlink::limitToAngle(servo.cwLimit);
        info.ccwAxisLimit = clawlink::limitToAngle(servo.ccwLimit);
        list.append(info);
    }
    return list;
}

void Handler::on_client_connected() {
    clientConnected = true;
    // During a reset or a bootloader entry no detection is requested, and when the port is not
    // open yet, on_serialThread_communicationReady asks instead.
    if (serialThread->isOpen() && !enterBootloader && !reset) {
        serialThread->sendGetDetectedServos();
    }
}

// Starts from a copy of hardwareInfo, so every servo the list does not reach keeps its current
// position and speed as its target. A non-finite angle or speed is logged and leaves that servo
// untouched. It returns false with a reason for an empty list, a list whose entries all address no
// servo, or any found servo whose position is still unknown.
bool Handler::commandTable(const QVector<GrapplerServoInfo>& list, HardwareInfo* command,
                           QString* reason) {
    *command = hardwareInfo;
    if (list.isEmpty()) {
        *reason = QStringLiteral("Positions not sent: empty list");
        return false;
    }
    auto apply = [this, command](int index, const GrapplerServoInfo& entry) {
        ServoInfo& servo = command->servos[index];
        const auto position = clawlink::angleToPosition(entry.angle);
        const auto speed = clawlink::rpmToSpeed(entry.speed);
        if (!position || !speed) {
            emit log(QStringLiteral("Ignoring non-finite target of servo %1/%2: angle %3 speed %4")
                         .arg(servo.channel)
                         .arg(servo.id)
                         .arg(entry.angle)
                         .arg(entry.speed),
                     0);
            return;
        }
        servo.position = *position;
        servo.speed = *speed;
    };
    // The first entry's id alone picks the mode. With id -1, entries go in order to found servos:
    // if servos 0, 2 and 3 are found and two entries arrive, 0 gets the first, 2 the second, and 3
    // keeps its position. Extra entries are dropped.
    if (list.first().id == -1) {
        int next = 0;
        for (int i = 0; i < command->servos.size() && next < list.size(); ++i) {
            if (command->servos[i].found) {
                apply(i, list[next++]);
            }
        }
    } else {
        int outOfRange = 0;
        const GrapplerServoInfo* firstOutOfRange = nullptr;
        for (const GrapplerServoInfo& entry : list) {
            const int index = zel::grappler::servoIndex(entry.channel, entry.id);
            if (index < 0 || index >= command->servos.size()) {
                // Only the first out-of-range entry is kept for the message, and the rest are
                // counted.
                if (outOfRange++ == 0) {
                    firstOutOfRange = &entry;
                }
            } else if (command->servos[index].found) {
                // An entry for a servo in range but not found is skipped without any log.
                apply(index, entry);
            }
        }
        if (outOfRange > 0) {
            // One line per command, however long the list.
            QString text = QStringLiteral("Servo address out of range: channel %1 id %2")
                               .arg(firstOutOfRange->channel)
                               .arg(firstOutOfRange->id);
            if (outOfRange > 1) {
                text += QStringLiteral(" and %1 more").arg(outOfRange - 1);
            }
            // A command that addresses no servo at all sends nothing: the table's positions as
            // targets would stop an arm that is still moving.
            if (outOfRange == list.size()) {
                *reason = QStringLiteral("Positions not sent: ") + text;
                return false;
            }
            // When some entries are valid, the command still goes out and the rest are only
            // logged.
            emit log(text, 0);
        }
    }
    // A servo whose position is unknown would be sent the marker as a target.
    for (const ServoInfo& servo : command->servos) {
        // Every found servo is checked, including servos the list did not address, so one servo
        // without an accepted report blocks every command.
        if (servo.found && servo.position == clawlink::unknownPosition) {
            *reason = QStringLiteral("Positions not sent: position of servo %1/%2 not known yet")
                          .arg(servo.channel)
                          .arg(servo.id);
            return false;
        }
    }
    return true;
}

void Handler::on_grappler_set_positions_changed(const QVector<GrapplerServoInfo>& list) {
    // An empty list is dropped silently here, before commandTable would log it.
    if (list.isEmpty()) {
        return;
    }
    HardwareInfo command;
    QString reason;
    if (!commandTable(list, &command, &reason)) {
        emit log(reason, 0);
        return;
    }
    serialThread->sendAllPositions(command);
}

void Handler::on_grappler_set_power_changed(int line, bool power) {
    // The frame carries the line in one byte: a number outside it would switch another line.
    if (line < 0 || line > 255) {
        emit log(QStringLiteral("Power not switched: line %1 out of range 0 to 255").arg(line), 0);
        return;
    }
    serialThread->sendEnablePower(line, power);
}

void Handler::on_grappler_toggle_torque_changed() {
    serialThread->sendToggleTorque();
}

// Any port error ends the application with code 1.
void Handler::on_serialThread_serialPortError(const QString& message) {
    postLog(message);
    QCoreApplication::exit(1);
}

void Handler::on_serialThread_statusReceived(int id, int error, const QByteArray& data) {
    QString text = QStringLiteral("Status - id %1 error %2 data ").arg(id).arg(error);
    // Each byte is written as two lowercase hex digits and a space, e.g. 10 as "0a ".
    for (const char byte : data) {
        text += QStringLiteral("%1 ").arg(static_cast<quint8>(byte), 2, 16, QLatin1Char('0'));
    }
    postLog(text);
}

void Handler::on_serialThread_enableMotors(bool) {}

// Pairs servos by index up to the shorter table. A report the spike filter rejects leaves
// position, speed and error all as they were, and candidates[i] carries the filter's state between
// reports.
void Handler::applyReport(const HardwareInfo& info) {
    for (int i = 0; i < hardwareInfo.servos.size() && i < info.servos.size(); ++i) {
        ServoInfo& servo = hardwareInfo.servos[i];
        const ServoInfo& report = info.servos[i];
        if (clawlink::SpikeFilter::accept(servo.position, report.position, maxPositionDelta,
                                          &candidates[i])) {
            servo.position = report.position;
            servo.speed = report.speed;
            servo.error = report.error;
        }
    }
}

void Handler::on_serialThread_storePosition(const HardwareInfo& info) {
    postLog(QStringLiteral("Store positions"));
    // Stored positions go through the same filter before being published as
    // grappler_store_positions.
    applyReport(info);
    if (client) {
        client->set_grappler_store_positions(publishedList());
    }
}

void Handler::on_serialThread_keepAliveReceived() {
    // Each keep-alive enables automatic updates again.
    serialThread->setAutoUpdateEnabled(true);
}

void Handler::on_serialThread_servosDetected(const HardwareInfo& info) {
    postLog(QStringLiteral("num servos detected: %1").arg(info.numServos));
    // The whole table is replaced, and positions are reset to unknown so commands stay refused
    // until a report is accepted. Clearing candidates restarts the filter for the new set.
    hardwareInfo = info;
    for (ServoInfo& servo : hardwareInfo.servos) {
        servo.position = clawlink::unknownPosition;
    }
    candidates.fill(clawlink::unknownPosition);
    serialThread->sendGetAllAxesLimits();
}

void Handler::on_serialThread_allServoPositions(const HardwareInfo& info) {
    // An empty table or an empty report sends a new detection request instead of applying
    // anything.
    if (hardwareInfo.servos.isEmpty() || info.servos.isEmpty()) {
        emit log(QStringLiteral("on_serialThread_allServoPositions 0 == info.servos.size())"), 0);
        serialThread->sendGetDetectedServos();
        return;
    }
    // A report of another size is dropped without asking for a new detection.
    if (hardwareInfo.servos.size() != info.servos.size()) {
        emit log(QStringLiteral("on_serialThread_allServoPositions size mismatch %1 %2")
                     .arg(hardwareInfo.servos.size())
                     .arg(info.servos.size()),
                 0);
        return;
    }
    applyReport(info);
    // Every report updates the table, but publishing is throttled. With a 100 ms interval and
    // reports every 30 ms, the one at 120 ms is published, so roughly every fourth report.
    if (readingsTimer.elapsed() >= readingsInterval) {
        readingsTimer.restart();
        emit log(QStringLiteral("All servo positions"), 2);
        if (client) {
            client->set_grappler_readings(publishedList());
        }
    } else {
        emit log(QStringLiteral("Skipped all servo positions"), 2);
    }
}

void Handler::on_serialThread_allAxesLimits(const HardwareInfo& info) {
    postLog(QStringLiteral("received axes limits"));
    // Only the limits are copied, up to the shorter table. Positions keep their unknown marker.
    for (int i = 0; i < hardwareInfo.servos.size() && i < info.servos.size(); ++i) {
        hardwareInfo.servos[i].cwLimit = info.servos[i].cwLimit;
        hardwareInfo.servos[i].ccwLimit = info.servos[i].ccwLimit;
    }
    if (client) {
        client->set_grappler_servos(publishedList());
    }
}

void Handler::on_serialThread_infoReceived(int major, int minor, int patch) {
    postLog(QStringLiteral("Grappler firmware version %1.%2.%3").arg(major).arg(minor).arg(patch));
    // In version mode the firmware version is printed to stdout and the application exits with 0.
    // In that mode on_serialThread_communicationReady never asks for servos.
    if (getVersion) {
        zel::valdrimo::daemons::printConsole(STDOUT_FILENO,
                                             QStringLiteral("Grappler firmware version %1.%2.%3\n")
                                                 .arg(major)
                                                 .arg(minor)
                                                 .arg(patch)
                                                 .toLatin1());
        QCoreApplication::exit(0);
    }
}

void Handler::on_serialThread_communicationReady() {
    serialThread->sendGetInfo();
    // If the bus connects later, on_client_connected sends the request then.
    if (!getVersion && clientConnected) {
        serialThread->sendGetDetectedServos();
    }
}

void Handler::on_serialThread_log(const QString& message, int level) {
    emit log(message, level);
}
