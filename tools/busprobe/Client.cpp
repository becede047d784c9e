/*
 * Runs busprobe on top of the bus client. The constructor sets up an optional time limit and the
 * connection handlers. connectPrinters fills a table from topic name to printer, and the
 * topicChanged and topicInfoChanged signals are routed through it. The printers emit log text, and
 * most of them go through print or printJson, which count echoed messages against the echo count.
 * endRun keeps the first exit code in m_exitCode and leaves the event loop; once a code is kept,
 * ended() is true and later deliveries print nothing. publish prepares a timer that on_connected
 * starts, and each tick plans and invokes the publisher calls.
 */
#include "Client.h"

#include "Echo.h"
#include "Invoke.h"
#include "Text.h"

#include "zel/valdrimo/daemons/Log.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QTimer>

#include <cstdlib>

using namespace busprobe;
using Base = zel::valdrimo::rpc::Client;
using zel::rpc::ClientInfo;
using zel::rpc::ClientInfoSet;
using zel::valdrimo::rpc::GrapplerServoInfo;

// It sits outside the namespace so Client.h can declare it extern. The JSON printers read it each
// time a message arrives, so a value set after the client is built still applies.
bool jsnewline = false;

namespace {

// Returns 0 when no Log instance exists, so every file write in this file is skipped then.
int verbosity() {
    const auto* log = zel::valdrimo::daemons::Log::instance;
    return log ? log->verbosity() : 0;
}

// A null address is passed on as an empty QString; the name and port are copied as they are.
echo::Peer peer(const ClientInfo& info) {
    return {info.name, info.address.isNull() ? QString() : info.address.toString(), info.port};
}

// Keeps the set's iteration order; an empty set gives an empty vector.
QVector<echo::Peer> peers(const ClientInfoSet& set) {
    QVector<echo::Peer> out;
    for (const ClientInfo& info : set)
        out << peer(info);
    return out;
}

// Copies each servo reading into echo::Servo field by field; an empty input gives an empty vector.
QVector<echo::Servo> servos(const QVector<GrapplerServoInfo>& data) {
    QVector<echo::Servo> out;
    for (const GrapplerServoInfo& g : data)
        out << echo::Servo{g.channel, g.id,    g.found,       g.angle,
                           g.speed,   g.error, g.cwAxisLimit, g.ccwAxisLimit};
    return out;
}

} // namespace

// The limit timer is a child of this client, so it is destroyed with it. With timeoutMs 0 or less
// there is no timer, and the run ends only through the echo count, a disconnect or the
// publication.
Client::Client(int timeoutMs) {
    if (timeoutMs > 0) {
        auto* limit = new QTimer(this);
        limit->setSingleShot(true);
        limit->setTimerType(Qt::PreciseTimer); // a coarse timer may end the run early
        limit->setInterval(timeoutMs);
        connect(limit, &QTimer::timeout, this, &Client::on_timeout);
        limit->start();
    }
    // Once the run has started, any later disconnect that comes before an ordinary end ends the
    // run with code 1.
    connect(this, &Base::is_connected, this, &Client::on_connected);
    connect(this, &Base::is_disconnected, this, &Client::on_disconnected);
    connectPrinters();
    set_zel_valdrimo_rpc_set_log_level_enabled(true);
    // Auto-reconnect is switched off; on_disconnected treats a disconnect as the end of the run.
    setAutoReconnectEnabled(false, 200);
}

Client::~Client() = default;

// Only the first call counts: a later timeout, echo count or disconnect cannot replace the code.
// QCoreApplication::exit does nothing before the event loop runs, which is why the code is also
// kept in m_exitCode for endedWith().
void Client::endRun(int code) {
    if (m_exitCode >= 0)
        return;
    m_exitCode = code;
    QCoreApplication::exit(code);
}

// Reaching the time limit is a normal end, with exit code 0.
void Client::on_timeout() {
    endRun(0);
}

// The publish timer exists only after a successful publish(), so nothing is sent before the
// connection stands.
void Client::on_connected() {
    if (m_publishTimer)
        m_publishTimer->start();
}

// Skipped once the run has ended, so a disconnect that follows an ordinary end prints nothing and
// keeps its code.
void Client::on_disconnected() {
    if (m_exitCode >= 0)
        return;
    emit log(QStringLiteral("Connection refused"), 0);
    endRun(1);
}

// Once ended() is true the text is dropped and not counted; otherwise it is logged at level 0 and
// counted as one echoed message.
void Client::print(const QString& text) {
    if (ended())
        return;
    emit log(text, 0);
    checkEchoCount();
}

// Like print, but the info line and the body go out separately through logWithInfo.
void Client::printJson(const QString& info, const QString& body) {
    if (ended())
        return;
    emit logWithInfo(info, body, 0);
    checkEchoCount();
}

// With m_echoCount 3, the third counted message ends the run with 0. Messages after that are never
// counted, because print and printJson return first. A count below 1 never ends the run.
void Client::checkEchoCount() {
    if (m_echoCount < 1)
        return;
    ++m_echoCounter;
    if (m_echoCounter >= m_echoCount)
        endRun(0);
}

// verbosity() is read on every call, so the check follows the log level in force at that moment.
void Client::writeEchoFile(const QString& path, const QByteArray& bytes, bool reportSuccess) {
    if (verbosity() <= 0)
        return;
    if (!echo::writeFileNoFollow(path, bytes))
        emit log(fill(QStringLiteral("Error writing %1"), {path}), 0);
    else if (reportSuccess)
        emit log(fill(QStringLiteral("%1 written"), {path}), 0);
}

namespace {

// The heads of the subscriber sets that echo prints: the set's own topic name, but for the
// camera control, whose head lacks its "set_".
const QHash<QString, QString>& clientSetHeads() {
    // The keys are topic names as topicInfoChanged reports them; a topic missing here prints no
    // subscriber set. The table is built once, on first use.
    static const QHash<QString, QString> heads = {
        {QStringLiteral("image0_info"), QStringLiteral("image0_info")},
        {QStringLiteral("camera0_settings_info"), QStringLiteral("camera0_settings_info")},
        {QStringLiteral("set_camera0_settings_info"), QStringLiteral("set_camera0_settings_info")},
        {QStringLiteral("set_camera0_control_info"), QStringLiteral("camera0_control_info")},
        {QStringLiteral("camera0_capabilities_info"), QStringLiteral("camera0_capabilities_info")},
        {QStringLiteral("scan0_info"), QStringLiteral("scan0_info")},
        {QStringLiteral("scan1_info"), QStringLiteral("scan1_info")},
        {QStringLiteral("scan2_info"), QStringLiteral("scan2_info")},
        {QStringLiteral("scan3_info"), QStringLiteral("scan3_info")},
    };
    return heads;
}

} // namespace

// Each format lambda reads values by position (v[0], v[1], ...), so each expects its topic to
// deliver at least that many values. Inserting under an existing name replaces the earlier
// printer.
void Client::connectPrinters() {
    using Values = QVariantList;
    using Format = std::function<QString(const Values&)>;
    // A printer that prints the text of a format through print(), which counts it.
    auto text = [this](Format format) {
        // The printer copies the format, so it stays valid after the helper lambdas here are gone.
        return [this, format](const Values& v) { print(format(v)); };
    };
    // One printer per topic of a family ("scan{}"), made from the topic's number and name.
    auto each = [this, text](const char* family,
                             const std::function<Format(int, const QString&)>& make) {
        // The family string, placeholder included, is compared with each topic row's family;
        // row.channel supplies the number passed to make.
        for (const zel::valdrimo::rpc::TopicRow& row : topicRows())
            if (row.family == QLatin1String(family))
                m_printers.insert(row.name, text(make(row.channel, row.name)));
    };
    // named and one are called only inside this function, so capturing by reference is limited to
    // that time; what they store holds copies made by text.
    auto named = [&](std::initializer_list<const char*> topics,
                     const std::function<Format(const QString&)>& make) {
        for (const char* topic : topics)
            m_printers.insert(QString::fromLatin1(topic), text(make(QString::fromLatin1(topic))));
    };
    auto one = [&](const char* topic, Format format) {
        m_printers.insert(QString::fromLatin1(topic), text(std::move(format)));
    };
    // Short converters that the format lambdas below capture by value through [=].
    auto f = [](const QVariant& v) { return v.toFloat(); };
    auto d = [](const QVariant& v) { return v.toDouble(); };
    auto u = [](const QVariant& v) { return v.toUInt(); };
    auto i = [](const QVariant& v) { return v.toInt(); };
    auto floats = [](const QVariant& v) { return v.value<QVector<float>>(); };

    // Cameras and images
    m_printers.insert(QStringLiteral("image0"), [this](const Values& v) {
        // This printer is not built on text(): it also writes each image to a file, and it checks
        // ended() itself.
        if (ended())
            return;
        const QByteArray data = v[0].toByteArray();
        // The counter goes up for every image printed, so names run test0.jpg, test1.jpg in order
        // of arrival, and a failed write still uses up its number.
        const QString path = fill(QStringLiteral("test%1.jpg"), {QString::number(m_imageCount)});
        ++m_imageCount;
        const bool write = verbosity() > 0;
        const bool written = write && echo::writeFileNoFollow(path, data);
        // The size printed is data.size(), the byte count of v[0].
        emit log(echo::image(v[1].toUInt(), v[2].toUInt(), v[4].toString(), data.size()), 0);
        // The error line comes after the image line. At verbosity 0 nothing is written and no
        // error is reported.
        if (write && !written)
            emit log(fill(QStringLiteral("Error writing %1"), {path}), 0);
        checkEchoCount();
    });
    // Both topics share one format, and the captured topic name heads the text.
    named({"camera0_settings", "set_camera0_settings"}, [=](const QString& topic) -> Format {
        return [=](const Values& v) {
            return echo::cameraSettings(topic, u(v[0]), u(v[1]), v[2].toString());
        };
    });
    one("set_camera0_control",
        [=](const Values& v) { return echo::setCameraControl(v[0].toString(), i(v[1])); });
    one("camera0_capabilities", [](const Values& v) {
        return echo::cameraCapabilities(
            v[0].toString(), v[1].value<QMap<QString, QVector<QSize>>>(), v[2].toStringList());
    });
    one("camera0_calibration",
        [](const Values& v) { return echo::cameraCalibration(v[0].value<QVector<double>>()); });

    // Gyroscopes, power, bumpers and the IO-board address: the topic heads the text
    named({"gyroscope", "gyroscope_ext"}, [=](const QString& topic) -> Format {
        return [=](const Values& v) { return echo::gyroscope(topic, d(v[0]), d(v[1])); };
    });
    named({"set_shutdown", "power_button", "request_shutdown"}, [](const QString& topic) -> Format {
        return [=](const Values& v) { return echo::trueFalse(topic, v[0].toBool()); };
    });
    named({"emergency_bumper", "set_emergency_bumper"}, [](const QString& topic) -> Format {
        return [=](const Values& v) { return echo::onOff(topic, v[0].toBool()); };
    });
    named({"qx42_ip4address", "set_qx42_ip4address"}, [](const QString& topic) -> Format {
        return [=](const Values& v) {
            return echo::ip4Address(topic, v[0].value<QHostAddress>(), v[1].value<QHostAddress>());
        };
    });

    // Laser scans
    each("scan{}", [=](int n, const QString&) -> Format {
        return [=](const Values& v) {
            return echo::scan(n, floats(v[0]), floats(v[1]), v[2].toMap());
        };
    });

    // Drive, odometry and IO-board readings
    one("omnidrive", [=](const Values& v) { return echo::omnidrive(f(v[0]), f(v[1]), f(v[2])); });
    one("digital_input",
        [](const Values& v) { return echo::digitalInput(v[0].value<QVector<bool>>()); });
    one("analog_input", [=](const Values& v) {
        return echo::numberedValues(QStringLiteral("analog_input"), QStringLiteral("AIN"),
                                    floats(v[0]));
    });
    one("distance_sensors", [=](const Values& v) {
        return echo::numberedValues(QStringLiteral("distance_sensors"), QStringLiteral("IR"),
                                    floats(v[0]));
    });
    one("bumper", [](const Values& v) { return echo::bumper(v[0].toBool()); });
    one("battery", [=](const Values& v) {
        return echo::battery(f(v[0]), f(v[1]), v[2].toBool(), i(v[3]), v[4].toString(),
                             v[5].toBool(), i(v[6]));
    });
    one("set_digital_output", [=](const Values& v) {
        return echo::indexedOutput(QStringLiteral("dout"), u(v[0]), v[1].toBool());
    });
    one("set_digital_output_array", [](const Values& v) {
        return echo::outputArray(QStringLiteral("digital output array"),
                                 v[0].value<QVector<bool>>());
    });
    one("set_relay", [=](const Values& v) {
        return echo::indexedOutput(QStringLiteral("relay"), u(v[0]), v[1].toBool());
    });
    one("set_relay_array", [](const Values& v) {
        return echo::outputArray(QStringLiteral("relay array"), v[0].value<QVector<bool>>());
    });
    one("odometry", [=](const Values& v) {
        return echo::odometry(d(v[0]), d(v[1]), d(v[2]), f(v[3]), f(v[4]), f(v[5]), u(v[6]));
    });
    one("set_odometry",
        [=](const Values& v) { return echo::setOdometry(d(v[0]), d(v[1]), d(v[2])); });
    one("pose", [=](const Values& v) {
        return echo::pose(d(v[0]), d(v[1]), d(v[2]), d(v[3]), d(v[4]), d(v[5]), u(v[6]));
    });
    // Same family pattern as the scans: one setpoint printer per motor row, numbered from its
    // channel.
    each("motor{}_setpoint", [=](int n, const QString&) -> Format {
        return [=](const Values& v) { return echo::motorSetpoint(n, f(v[0])); };
    });
    each("motor{}_reset_position", [=](int n, const QString&) -> Format {
        return [=](const Values& v) { return echo::motorResetPosition(n, i(v[0])); };
    });
    one("motor_setpoints",
        [=](const Values& v) { return echo::motorSetpoints(f(v[0]), f(v[1]), f(v[2])); });
    one("motor_readings", [=](const Values& v) {
        return echo::motorReadings(floats(v[0]), v[1].value<QVector<int>>(), floats(v[2]), f(v[3]));
    });
    one("set_pid_parameters", [=](const Values& v) {
        return echo::setPidParameters(u(v[0]), f(v[1]), f(v[2]), f(v[3]));
    });
    one("motor_debug", [=](const Values& v) {
        return echo::motorDebug(i(v[0]), v[1].value<QVector<unsigned>>(), floats(v[2]),
                                floats(v[3]), floats(v[4]), floats(v[5]));
    });
    one("start_motor_debug", [=](const Values& v) { return echo::startMotorDebug(i(v[0])); });
    one("gripper_state", [=](const Values& v) { return echo::gripperState(i(v[0])); });

    // Display
    one("display_text", [=](const Values& v) {
        return echo::displayText(v[0].toString(), u(v[1]), u(v[2]), v[3].toBool(), v[4].toBool());
    });

    // Chargers
    each("charger{}_info", [=](int n, const QString&) -> Format {
        return [=](const Values& v) {
            return echo::chargerInfo(n, u(v[0]), f(v[1]), f(v[2]), f(v[3]), f(v[4]), i(v[5]),
                                     v[6].toString());
        };
    });
    each("charger{}_version", [=](int n, const QString&) -> Format {
        return [=](const Values& v) { return echo::chargerVersion(n, i(v[0]), i(v[1]), i(v[2])); };
    });
    each("charger{}_error", [=](int n, const QString&) -> Format {
        return [=](const Values& v) { return echo::chargerError(n, u(v[0]), v[1].toString()); };
    });
    one("ea_version", [](const Values& v) {
        return echo::eaVersion(v[0].toString(), v[1].value<quint16>(), v[2].value<quint16>(),
                               v[3].value<quint16>());
    });

    // Localisation
    one("northstar", [=](const Values& v) {
        return echo::northstar(u(v[0]), u(v[1]), u(v[2]), f(v[3]), f(v[4]), f(v[5]), u(v[6]),
                               u(v[7]));
    });

    // Servo arm and pneumatic arm
    named({"grappler_store_positions", "grappler_set_positions", "grappler_servos",
           "grappler_readings"},
          [](const QString& topic) -> Format {
              return [=](const Values& v) {
                  // All four servo topics convert their value to echo::Servo entries; a value that
                  // is not a QVector<GrapplerServoInfo> gives an empty list.
                  return echo::servos(topic, servos(v[0].value<QVector<GrapplerServoInfo>>()));
              };
          });
    one("grappler_set_power",
        [=](const Values& v) { return echo::grapplerSetPower(i(v[0]), v[1].toBool()); });
    one("vomu_readings",
        [=](const Values& v) { return echo::vomuReadings(floats(v[0]), floats(v[2])); });
    one("vomu_set_pressure", [=](const Values& v) { return echo::vomuSetPressure(floats(v[0])); });

    // Bus bookkeeping and logging
    one("clients_connected", [](const Values& v) {
        // A value that is not a QVector<ClientInfo> converts to an empty list, which prints as no
        // clients.
        QVector<echo::Peer> list;
        for (const ClientInfo& c : v[0].value<QVector<ClientInfo>>())
            list << peer(c);
        return echo::clientsConnected(list);
    });
    one("log", [](const Values& v) { return echo::logLine(v[0].toString(), v[1].toString()); });
    one("set_log_level",
        [=](const Values& v) { return echo::setLogLevel(v[0].toString(), i(v[1])); });

    // Free-form messages and depth sensors
    one("custom_message",
        [=](const Values& v) { return echo::customMessage(u(v[0]), v[1].toByteArray()); });
    each("custom_message{}", [](int n, const QString&) -> Format {
        return [=](const Values& v) { return echo::customMessageN(n, v[0].toByteArray()); };
    });
    each("kinect{}_depth", [=](int n, const QString&) -> Format {
        return [=](const Values& v) {
            return echo::kinectDepth(n, v[0].toByteArray(), v[1].toByteArray(), u(v[2]), u(v[3]),
                                     u(v[4]), u(v[5]));
        };
    });
    each("kinect{}_video", [=](int n, const QString&) -> Format {
        return [=](const Values& v) {
            return echo::kinectVideo(n, v[0].toByteArray(), u(v[1]), u(v[2]), u(v[3]), u(v[4]));
        };
    });
    each("kinect{}_tilt", [=](int n, const QString&) -> Format {
        return [=](const Values& v) { return echo::kinectTilt(n, d(v[0])); };
    });
    each("kinect{}_accel", [=](int n, const QString&) -> Format {
        return [=](const Values& v) { return echo::kinectAccel(n, d(v[0]), d(v[1]), d(v[2])); };
    });

    // Programs and processes; topics without values print their name
    one("process_status", [](const Values& v) {
        // A value of another type gives a default-constructed ProcessStatus, whose fields are then
        // printed.
        const auto s = v[0].value<zel::valdrimo::rpc::ProcessStatus>();
        return echo::processStatus(s.id, s.state, s.error_code, s.exit_code, s.exit_status);
    });
    one("process_output", [](const Values& v) {
        const auto o = v[0].value<zel::valdrimo::rpc::ProcessOutput>();
        return echo::processOutput(o.id, o.channel, o.data);
    });
    one("upload_program", [](const Values& v) {
        return echo::uploadProgram(v[0].toByteArray(), v[1].toByteArray());
    });
    // These printers ignore the values and print only the topic name, so even a message without
    // values is printed and counted.
    named({"grappler_toggle_torque", "disconnect_api1_clients", "api1_setstate_received"},
          [](const QString& topic) -> Format { return [=](const Values&) { return topic; }; });
    each("charger{}_clear_error",
         [](int, const QString& topic) -> Format { return [=](const Values&) { return topic; }; });

    // Sensors list, maps and the pose on the map
    one("sensors", [=](const Values& v) {
        return echo::sensors(v[0].value<QVector<QString>>(), floats(v[1]),
                             v[2].value<QVector<QString>>());
    });
    one("poseOnMap", [=](const Values& v) { return echo::poseOnMap(v[0].toPointF(), d(v[1])); });
    // Like image0, this printer is not built on text(). It prints the map text, writes map.png
    // with a success report when verbosity is above 0, and then counts.
    m_printers.insert(QStringLiteral("map"), [this, f, i](const Values& v) {
        if (ended())
            return;
        const QByteArray image = v[0].toByteArray();
        emit log(echo::mapText(QStringLiteral("map"), image, i(v[1]), i(v[2]), f(v[3]), f(v[4]),
                               f(v[5])),
                 0);
        writeEchoFile(QStringLiteral("map.png"), image, true);
        checkEchoCount();
    });
    named({"mapPlanner", "mapPlannerEdited"}, [=](const QString& topic) -> Format {
        return [=](const Values& v) {
            return echo::mapText(topic, v[0].toByteArray(), i(v[1]), i(v[2]), f(v[3]), f(v[4]),
                                 f(v[5]));
        };
    });
    one("fleetcom_request", [](const Values& v) { return echo::fleetcomRequest(v[0].toString()); });

    // JSON documents (the topics whose one value is a document): the topic's name as info line,
    // the document as body.
    for (const zel::valdrimo::rpc::TopicRow& row : topicRows()) {
        if (row.names != QStringList{QStringLiteral("jsonData")})
            continue;
        // The trailing newline puts the topic name on a line of its own above the body.
        const QString info = row.name + QLatin1Char('\n');
        m_printers.insert(row.name, [this, info](const Values& v) {
            printJson(info, echo::jsonBody(v[0].toByteArray(), jsnewline));
        });
    }

    // JSON documents with a data block, kept in /tmp under the topic's name.
    auto jsonData = [this](const QString& name, const QByteArray& json, const QByteArray& data) {
        if (ended())
            return;
        emit logWithInfo(echo::dataInfo(name, data.size()), echo::jsonBody(json, false), 0);
        writeEchoFile(
            fill(QStringLiteral("%1/%2.data"), {QStringLiteral("/tmp"), echo::safeFileName(name)}),
            data, true);
        checkEchoCount();
    };
    for (const char* topic : {"mapDir_response", "mapDir_request"}) {
        const QString name = QString::fromLatin1(topic);
        m_printers.insert(name, [jsonData, name](const Values& v) {
            jsonData(name, v[0].toByteArray(), v[1].toByteArray());
        });
    }
    m_printers.insert(QStringLiteral("json_message_with_data"), [this, jsonData](const Values& v) {
        // v[0] is a topic number. jsonMessageWithDataTopicName maps it to a name, and jsonDataName
        // combines the two into the name used for the info line and the file.
        const int topic = v[0].toInt();
        jsonData(echo::jsonDataName(topic, jsonMessageWithDataTopicName(topic)), v[1].toByteArray(),
                 v[2].toByteArray());
    });

    connect(this, &Base::topicChanged, this,
            [this](const QString& topic, const QVariantList& values, const ClientInfo&) {
                // A topic with no printer is ignored, so it neither prints nor counts toward the
                // echo count.
                const auto it = m_printers.constFind(topic);
                if (it != m_printers.constEnd())
                    it.value()(values);
            });
    connect(this, &Base::topicInfoChanged, this,
            [this](const QString& topic, const ClientInfoSet& set) {
                // A subscriber set is printed and counted only for topics listed in
                // clientSetHeads(), under the head the table gives.
                const auto it = clientSetHeads().constFind(topic);
                if (it != clientSetHeads().constEnd())
                    print(echo::clientSet(it.value(), peers(set)));
            });
}

bool Client::publish(const QStringList& args) {
    // The first word is the topic and the second the frequency; the remaining data words are kept
    // for every timer tick.
    if (args.size() < 2) {
        emit log(QStringLiteral("Need at least topicName and freq"), 0);
        return false;
    }
    m_publishArgs = args;
    m_publishTopic = m_publishArgs.takeFirst();
    const QString frequencyWord = m_publishArgs.takeFirst();
    const PubTiming timing = pubTiming(frequencyWord);
    if (!timing.valid) {
        // A negative or oversized frequency would leave the timer without a usable period.
        const PubPlan plan = planPublish(m_publishTopic, m_publishArgs, {});
        emit log(plan.usage.isEmpty()
                     ? QStringLiteral("pub topic freq data  : publish data to topic at freq in Hz")
                     : plan.usage,
                 0);
        return false;
    }
    // The timer is not started here; on_connected starts it. With a single-shot timing the data is
    // published once and the run then ends.
    m_publishTimer = new QTimer(this);
    connect(m_publishTimer, &QTimer::timeout, this, &Client::on_publish_timer_timeout);
    m_publishTimer->setSingleShot(timing.singleShot);
    m_publishTimer->setInterval(timing.intervalMs);
    return true;
}

void Client::failPublication(const QString& message) {
    if (!message.isEmpty())
        emit log(message, 0);
    // The run ends here, not through the event loop: what the calls before this one published
    // in this turn would otherwise never leave.
    flush(2000);
    // std::exit ends the process with code 1 and never returns to the caller, as [[noreturn]]
    // requires.
    std::exit(1);
}

void Client::on_publish_timer_timeout() {
    // The plan is rebuilt from the stored words on every tick.
    const PubPlan plan = planPublish(m_publishTopic, m_publishArgs,
                                     [this](int n) { return jsonMessageWithDataTopicName(n); });
    // A nonzero plan code ends the process with 1 before any call is sent, whatever that code is.
    if (plan.exitCode != 0)
        failPublication(plan.message);
    // Calls go out in plan order. The first one that fails ends the process, so the calls after it
    // are not sent.
    for (const PubCall& call : plan.calls) {
        if (!invoke(call))
            failPublication(call.failure);
        if (!call.success.isEmpty())
            emit log(call.success, 0);
    }
    if (m_publishTimer->isSingleShot()) {
        // Let the message leave before the run ends: at least 100 ms of event processing.
        QEventLoop settle;
        QTimer::singleShot(100, &settle, &QEventLoop::quit);
        settle.exec();
        // Ends with 0 after the settle loop. On a repeating timer the ticks go on until something
        // else ends the run.
        endRun(0);
    }
}

bool Client::invoke(const PubCall& call) {
    QString error;
    // Any error text the publisher sets is logged, even when the call was sent.
    const bool sent = invokePublisher(*this, call, &error);
    if (!error.isEmpty())
        emit log(error, 0);
    return sent;
}
