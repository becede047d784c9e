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

bool jsnewline = false;

namespace {

int verbosity() {
    const auto* log = zel::valdrimo::daemons::Log::instance;
    return log ? log->verbosity() : 0;
}

echo::Peer peer(const ClientInfo& info) {
    return {info.name, info.address.isNull() ? QString() : info.address.toString(), info.port};
}

QVector<echo::Peer> peers(const ClientInfoSet& set) {
    QVector<echo::Peer> out;
    for (const ClientInfo& info : set)
        out << peer(info);
    return out;
}

QVector<echo::Servo> servos(const QVector<GrapplerServoInfo>& data) {
    QVector<echo::Servo> out;
    for (const GrapplerServoInfo& g : data)
        out << echo::Servo{g.channel, g.id,    g.found,       g.angle,
                           g.speed,   g.error, g.cwAxisLimit, g.ccwAxisLimit};
    return out;
}

} // namespace

Client::Client(int timeoutMs) {
    if (timeoutMs > 0) {
        auto* limit = new QTimer(this);
        limit->setSingleShot(true);
        limit->setTimerType(Qt::PreciseTimer); // a coarse timer may end the run early
        limit->setInterval(timeoutMs);
        connect(limit, &QTimer::timeout, this, &Client::on_timeout);
        limit->start();
    }
    connect(this, &Base::is_connected, this, &Client::on_connected);
    connect(this, &Base::is_disconnected, this, &Client::on_disconnected);
    connectPrinters();
    set_zel_valdrimo_rpc_set_log_level_enabled(true);
    setAutoReconnectEnabled(false, 200);
}

Client::~Client() = default;

void Client::endRun(int code) {
    if (m_exitCode >= 0)
        return;
    m_exitCode = code;
    QCoreApplication::exit(code);
}

void Client::on_timeout() {
    endRun(0);
}

void Client::on_connected() {
    if (m_publishTimer)
        m_publishTimer->start();
}

void Client::on_disconnected() {
    if (m_exitCode >= 0)
        return;
    emit log(QStringLiteral("Connection refused"), 0);
    endRun(1);
}

void Client::print(const QString& text) {
    if (ended())
        return;
    emit log(text, 0);
    checkEchoCount();
}

void Client::printJson(const QString& info, const QString& body) {
    if (ended())
        return;
    emit logWithInfo(info, body, 0);
    checkEchoCount();
}

void Client::checkEchoCount() {
    if (m_echoCount < 1)
        return;
    ++m_echoCounter;
    if (m_echoCounter >= m_echoCount)
        endRun(0);
}

void Client::writeEchoFile(const QString& path, const QByteArray& bytes, bool reportSuccess) {
    if (verbosity() <= 0)
        return;
    if (!echo::writeFileNoFollow(path, bytes))
        emit log(fill(QStringLiteral("Error writing %1"), {path}), 0);
    else if (reportSuccess)
        emit log(fill(QStringLiteral("%1 written"), {path}), 0);
}

void Client::connectPrinters() {
    // Print slots that end with checkEchoCount() through print() or printJson().
    auto show = [this](const QString& text) { print(text); };

    connect(this, &Base::image0_changed, this,
            [this](const QByteArray& data, unsigned w, unsigned h, unsigned, const QString& f) {
                if (ended())
                    return;
                const QString path =
                    fill(QStringLiteral("test%1.jpg"), {QString::number(m_imageCount)});
                ++m_imageCount;
                const bool write = verbosity() > 0;
                const bool written = write && echo::writeFileNoFollow(path, data);
                emit log(echo::image(w, h, f, data.size()), 0);
                if (write && !written)
                    emit log(fill(QStringLiteral("Error writing %1"), {path}), 0);
                checkEchoCount();
            });
    auto clientSet = [this](const char* head) {
        return [this, head](const ClientInfoSet& set) {
            print(echo::clientSet(QString::fromLatin1(head), peers(set)));
        };
    };
    connect(this, &Base::image0_info_changed, this, clientSet("image0_info"));
    auto cameraSettings = [this](const char* topic) {
        return [this, topic](unsigned w, unsigned h, const QString& f) {
            print(echo::cameraSettings(QString::fromLatin1(topic), w, h, f));
        };
    };
    connect(this, &Base::camera0_settings_changed, this, cameraSettings("camera0_settings"));
    connect(this, &Base::camera0_settings_info_changed, this, clientSet("camera0_settings_info"));
    connect(this, &Base::set_camera0_settings_changed, this,
            cameraSettings("set_camera0_settings"));
    connect(this, &Base::set_camera0_settings_info_changed, this,
            clientSet("set_camera0_settings_info"));
    connect(this, &Base::set_camera0_control_changed, this,
            [this](const QString& name, int value) { print(echo::setCameraControl(name, value)); });
    connect(this, &Base::set_camera0_control_info_changed, this, clientSet("camera0_control_info"));
    connect(this, &Base::camera0_capabilities_changed, this,
            [this](const QString& name, const QMap<QString, QVector<QSize>>& caps,
                   const QStringList& controls) {
                print(echo::cameraCapabilities(name, caps, controls));
            });
    connect(this, &Base::camera0_capabilities_info_changed, this,
            clientSet("camera0_capabilities_info"));
    connect(this, &Base::camera0_calibration_changed, this,
            [this](const QVector<double>& c) { print(echo::cameraCalibration(c)); });

    auto gyro = [this](const char* topic) {
        return [this, topic](double phi, double rate) {
            print(echo::gyroscope(QString::fromLatin1(topic), phi, rate));
        };
    };
    connect(this, &Base::gyroscope_changed, this, gyro("gyroscope"));
    connect(this, &Base::gyroscope_ext_changed, this, gyro("gyroscope_ext"));
    auto trueFalse = [this](const char* topic) {
        return [this, topic](bool v) { print(echo::trueFalse(QString::fromLatin1(topic), v)); };
    };
    connect(this, &Base::set_shutdown_changed, this, trueFalse("set_shutdown"));
    connect(this, &Base::power_button_changed, this, trueFalse("power_button"));
    connect(this, &Base::request_shutdown_changed, this, trueFalse("request_shutdown"));
    auto onOff = [this](const char* topic) {
        return [this, topic](bool v) { print(echo::onOff(QString::fromLatin1(topic), v)); };
    };
    connect(this, &Base::emergency_bumper_changed, this, onOff("emergency_bumper"));
    connect(this, &Base::set_emergency_bumper_changed, this, onOff("set_emergency_bumper"));
    auto address = [this](const char* topic) {
        return [this, topic](const QHostAddress& a, const QHostAddress& m) {
            print(echo::ip4Address(QString::fromLatin1(topic), a, m));
        };
    };
    connect(this, &Base::qx42_ip4address_changed, this, address("qx42_ip4address"));
    connect(this, &Base::set_qx42_ip4address_changed, this, address("set_qx42_ip4address"));

    auto scan = [this](int channel) {
        return [this, channel](const QVector<float>& r, const QVector<float>& i,
                               const QVariantMap& p) { print(echo::scan(channel, r, i, p)); };
    };
    connect(this, &Base::scan0_changed, this, scan(0));
    connect(this, &Base::scan0_info_changed, this, clientSet("scan0_info"));
    connect(this, &Base::scan1_changed, this, scan(1));
    connect(this, &Base::scan1_info_changed, this, clientSet("scan1_info"));
    connect(this, &Base::scan2_changed, this, scan(2));
    connect(this, &Base::scan2_info_changed, this, clientSet("scan2_info"));
    connect(this, &Base::scan3_changed, this, scan(3));
    connect(this, &Base::scan3_info_changed, this, clientSet("scan3_info"));

    connect(this, &Base::omnidrive_changed, this,
            [this](float vx, float vy, float w) { print(echo::omnidrive(vx, vy, w)); });
    connect(this, &Base::digital_input_changed, this,
            [this](const QVector<bool>& v) { print(echo::digitalInput(v)); });
    connect(this, &Base::analog_input_changed, this, [this](const QVector<float>& v) {
        print(echo::numberedValues(QStringLiteral("analog_input"), QStringLiteral("AIN"), v));
    });
    connect(this, &Base::distance_sensors_changed, this, [this](const QVector<float>& v) {
        print(echo::numberedValues(QStringLiteral("distance_sensors"), QStringLiteral("IR"), v));
    });
    connect(this, &Base::bumper_changed, this, [this](bool hit) { print(echo::bumper(hit)); });
    connect(this, &Base::battery_changed, this,
            [this](float v, float c, bool ext, int n, const QString& type, bool low, int counter) {
                print(echo::battery(v, c, ext, n, type, low, counter));
            });
    connect(this, &Base::set_digital_output_changed, this, [this](unsigned index, bool state) {
        print(echo::indexedOutput(QStringLiteral("dout"), index, state));
    });
    connect(this, &Base::set_digital_output_array_changed, this, [this](const QVector<bool>& v) {
        print(echo::outputArray(QStringLiteral("digital output array"), v));
    });
    connect(this, &Base::set_relay_changed, this, [this](unsigned index, bool state) {
        print(echo::indexedOutput(QStringLiteral("relay"), index, state));
    });
    connect(this, &Base::set_relay_array_changed, this, [this](const QVector<bool>& v) {
        print(echo::outputArray(QStringLiteral("relay array"), v));
    });
    connect(this, &Base::display_text_changed, this,
            [this](const QString& t, unsigned r, unsigned c, bool cb, bool ca) {
                print(echo::displayText(t, r, c, cb, ca));
            });
    connect(this, &Base::odometry_changed, this,
            [this](double x, double y, double phi, float vx, float vy, float w, unsigned seq) {
                print(echo::odometry(x, y, phi, vx, vy, w, seq));
            });
    connect(this, &Base::set_odometry_changed, this,
            [this](double x, double y, double phi) { print(echo::setOdometry(x, y, phi)); });
    connect(this, &Base::pose_changed, this,
            [this](double x, double y, double phi, double ex, double ey, double ephi,
                   unsigned seq) { print(echo::pose(x, y, phi, ex, ey, ephi, seq)); });
    connect(this, &Base::clients_connected_changed, this,
            [this](const QVector<ClientInfo>& clients) {
                QVector<echo::Peer> list;
                for (const ClientInfo& c : clients)
                    list << peer(c);
                print(echo::clientsConnected(list));
            });
    connect(this, &Base::northstar_changed, this,
            [this](unsigned seq, unsigned room, unsigned spots, float x, float y, float theta,
                   unsigned m0,
                   unsigned m1) { print(echo::northstar(seq, room, spots, x, y, theta, m0, m1)); });
    connect(this, &Base::vomu_readings_changed, this,
            [this](const QVector<float>& p, bool, const QVector<float>& s) {
                print(echo::vomuReadings(p, s));
            });
    connect(this, &Base::vomu_set_pressure_changed, this,
            [this](const QVector<float>& p) { print(echo::vomuSetPressure(p)); });
    auto grappler = [this](const char* topic) {
        return [this, topic](const QVector<GrapplerServoInfo>& data) {
            print(echo::servos(QString::fromLatin1(topic), servos(data)));
        };
    };
    connect(this, &Base::grappler_store_positions_changed, this,
            grappler("grappler_store_positions"));
    connect(this, &Base::grappler_set_power_changed, this,
            [this](int line, bool power) { print(echo::grapplerSetPower(line, power)); });
    connect(this, &Base::grappler_set_positions_changed, this, grappler("grappler_set_positions"));
    connect(this, &Base::grappler_servos_changed, this, grappler("grappler_servos"));
    connect(this, &Base::grappler_readings_changed, this, grappler("grappler_readings"));
    connect(this, &Base::grappler_toggle_torque_changed, this,
            [show] { show(QStringLiteral("grappler_toggle_torque")); });
    connect(this, &Base::log_changed, this, [this](const QString& publisher, const QString& text) {
        print(echo::logLine(publisher, text));
    });
    connect(this, &Base::set_log_level_changed, this, [this](const QString& publisher, int level) {
        print(echo::setLogLevel(publisher, level));
    });

    auto setpoint = [this](int m) {
        return [this, m](float speed) { print(echo::motorSetpoint(m, speed)); };
    };
    auto resetPosition = [this](int m) {
        return [this, m](int position) { print(echo::motorResetPosition(m, position)); };
    };
    connect(this, &Base::motor0_setpoint_changed, this, setpoint(0));
    connect(this, &Base::motor0_reset_position_changed, this, resetPosition(0));
    connect(this, &Base::motor1_setpoint_changed, this, setpoint(1));
    connect(this, &Base::motor1_reset_position_changed, this, resetPosition(1));
    connect(this, &Base::motor2_setpoint_changed, this, setpoint(2));
    connect(this, &Base::motor2_reset_position_changed, this, resetPosition(2));
    connect(this, &Base::motor3_setpoint_changed, this, setpoint(3));
    connect(this, &Base::motor3_reset_position_changed, this, resetPosition(3));
    connect(this, &Base::motor_setpoints_changed, this,
            [this](float m0, float m1, float m2) { print(echo::motorSetpoints(m0, m1, m2)); });
    connect(this, &Base::motor_readings_changed, this,
            [this](const QVector<float>& s, const QVector<int>& p, const QVector<float>& c,
                   float dt) { print(echo::motorReadings(s, p, c, dt)); });

    connect(this, &Base::custom_message_changed, this,
            [this](unsigned id, const QByteArray& d) { print(echo::customMessage(id, d)); });
    auto custom = [this](int n) {
        return [this, n](const QByteArray& d) { print(echo::customMessageN(n, d)); };
    };
    connect(this, &Base::custom_message0_changed, this, custom(0));
    connect(this, &Base::custom_message1_changed, this, custom(1));
    connect(this, &Base::custom_message2_changed, this, custom(2));
    connect(this, &Base::custom_message3_changed, this, custom(3));

    auto depth = [this](int n) {
        return [this, n](const QByteArray& d, const QByteArray& o, unsigned w, unsigned h,
                         unsigned f, unsigned s) { print(echo::kinectDepth(n, d, o, w, h, f, s)); };
    };
    auto video = [this](int n) {
        return [this, n](const QByteArray& d, unsigned w, unsigned h, unsigned f, unsigned s) {
            print(echo::kinectVideo(n, d, w, h, f, s));
        };
    };
    auto tilt = [this](int n) { return [this, n](double t) { print(echo::kinectTilt(n, t)); }; };
    auto accel = [this](int n) {
        return [this, n](double x, double y, double z) { print(echo::kinectAccel(n, x, y, z)); };
    };
    connect(this, &Base::kinect0_depth_changed, this, depth(0));
    connect(this, &Base::kinect1_depth_changed, this, depth(1));
    connect(this, &Base::kinect2_depth_changed, this, depth(2));
    connect(this, &Base::kinect3_depth_changed, this, depth(3));
    connect(this, &Base::kinect0_video_changed, this, video(0));
    connect(this, &Base::kinect1_video_changed, this, video(1));
    connect(this, &Base::kinect2_video_changed, this, video(2));
    connect(this, &Base::kinect3_video_changed, this, video(3));
    connect(this, &Base::kinect0_tilt_changed, this, tilt(0));
    connect(this, &Base::kinect1_tilt_changed, this, tilt(1));
    connect(this, &Base::kinect2_tilt_changed, this, tilt(2));
    connect(this, &Base::kinect3_tilt_changed, this, tilt(3));
    connect(this, &Base::kinect0_accel_changed, this, accel(0));
    connect(this, &Base::kinect1_accel_changed, this, accel(1));
    connect(this, &Base::kinect2_accel_changed, this, accel(2));
    connect(this, &Base::kinect3_accel_changed, this, accel(3));

    connect(this, &Base::ea_version_changed, this,
            [this](const QString& board, quint16 a, quint16 b, quint16 c) {
                print(echo::eaVersion(board, a, b, c));
            });
    connect(this, &Base::process_status_changed, this,
            [this](const zel::valdrimo::rpc::ProcessStatus& s) {
                print(echo::processStatus(s.id, s.state, s.error_code, s.exit_code, s.exit_status));
            });
    connect(this, &Base::process_output_changed, this,
            [this](const zel::valdrimo::rpc::ProcessOutput& o) {
                print(echo::processOutput(o.id, o.channel, o.data));
            });
    connect(this, &Base::disconnect_api1_clients_changed, this,
            [show] { show(QStringLiteral("disconnect_api1_clients")); });
    connect(this, &Base::api1_setstate_received_changed, this,
            [show] { show(QStringLiteral("api1_setstate_received")); });

    auto chargerInfo = [this](int n) {
        return [this, n](unsigned t, float v, float c, float t1, float t2, int sn,
                         const QString& s) { print(echo::chargerInfo(n, t, v, c, t1, t2, sn, s)); };
    };
    auto chargerVersion = [this](int n) {
        return [this, n](int a, int b, int c) { print(echo::chargerVersion(n, a, b, c)); };
    };
    auto chargerError = [this](int n) {
        return [this, n](unsigned t, const QString& m) { print(echo::chargerError(n, t, m)); };
    };
    auto chargerClear = [show](int n) {
        return [show, n] {
            show(fill(QStringLiteral("charger%1_clear_error"), {QString::number(n)}));
        };
    };
    connect(this, &Base::charger0_info_changed, this, chargerInfo(0));
    connect(this, &Base::charger0_version_changed, this, chargerVersion(0));
    connect(this, &Base::charger0_error_changed, this, chargerError(0));
    connect(this, &Base::charger0_clear_error_changed, this, chargerClear(0));
    connect(this, &Base::charger1_info_changed, this, chargerInfo(1));
    connect(this, &Base::charger1_version_changed, this, chargerVersion(1));
    connect(this, &Base::charger1_error_changed, this, chargerError(1));
    connect(this, &Base::charger1_clear_error_changed, this, chargerClear(1));
    connect(this, &Base::charger2_info_changed, this, chargerInfo(2));
    connect(this, &Base::charger2_version_changed, this, chargerVersion(2));
    connect(this, &Base::charger2_error_changed, this, chargerError(2));
    connect(this, &Base::charger2_clear_error_changed, this, chargerClear(2));
    connect(this, &Base::gripper_state_changed, this,
            [this](int state) { print(echo::gripperState(state)); });
    connect(this, &Base::sensors_changed, this,
            [this](const QVector<QString>& n, const QVector<float>& v, const QVector<QString>& u) {
                print(echo::sensors(n, v, u));
            });
    connect(this, &Base::poseOnMap_changed, this,
            [this](const QPointF& p, double r) { print(echo::poseOnMap(p, r)); });
    connect(this, &Base::set_pid_parameters_changed, this,
            [this](unsigned m, float kp, float ki, float kd) {
                print(echo::setPidParameters(m, kp, ki, kd));
            });

    // JSON documents: the topic's name as info line, the document as body.
    auto json = [this](const char* topic) {
        return [this, topic](const QByteArray& data) {
            printJson(QString::fromLatin1(topic) + QLatin1Char('\n'),
                      echo::jsonBody(data, jsnewline));
        };
    };
    connect(this, &Base::smartdockingvis_changed, this, json("smartdockingvis"));
    connect(this, &Base::mclayout_changed, this, json("mclayout"));
    connect(this, &Base::mcstatus_changed, this, json("mcstatus"));
    connect(this, &Base::pathnetwork_changed, this, json("pathnetwork"));
    connect(this, &Base::pathnetwork_edited_changed, this, json("pathnetwork_edited"));
    connect(this, &Base::localizationMode_changed, this, json("localizationMode"));
    connect(this, &Base::smartlog_changed, this, json("smartlog"));
    connect(this, &Base::smartnavigationplan_changed, this, json("smartnavigationplan"));
    connect(this, &Base::smartlocations_changed, this, json("smartlocations"));
    connect(this, &Base::smartlocations_edited_changed, this, json("smartlocations_edited"));
    connect(this, &Base::smartstations_changed, this, json("smartstations"));
    connect(this, &Base::smartstations_edited_changed, this, json("smartstations_edited"));
    connect(this, &Base::smartrobotinfo_changed, this, json("smartrobotinfo"));
    connect(this, &Base::smartmyrobotid_changed, this, json("smartmyrobotid"));
    connect(this, &Base::smartjoblist_changed, this, json("smartjoblist"));
    connect(this, &Base::mapDir_changed, this, json("mapDir"));
    connect(this, &Base::kalmeno_charger_info_changed, this, json("kalmeno_charger_info"));
    connect(this, &Base::controllerinfo_changed, this, json("controllerinfo"));
    connect(this, &Base::fleetcom_response_changed, this, json("fleetcom_response"));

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
    connect(this, &Base::mapDir_response_changed, this,
            [jsonData](const QByteArray& j, const QByteArray& d) {
                jsonData(QStringLiteral("mapDir_response"), j, d);
            });
    connect(this, &Base::mapDir_request_changed, this,
            [jsonData](const QByteArray& j, const QByteArray& d) {
                jsonData(QStringLiteral("mapDir_request"), j, d);
            });
    connect(this, &Base::json_message_with_data_changed, this,
            [this, jsonData](int topic, const QByteArray& j, const QByteArray& d) {
                jsonData(echo::jsonDataName(topic, jsonMessageWithDataTopicName(topic)), j, d);
            });
    connect(this, &Base::fleetcom_request_changed, this,
            [this](const QString& m) { print(echo::fleetcomRequest(m)); });

    connect(this, &Base::map_changed, this,
            [this](const QByteArray& image, int w, int h, float res, float ox, float oy) {
                if (ended())
                    return;
                emit log(echo::mapText(QStringLiteral("map"), image, w, h, res, ox, oy), 0);
                writeEchoFile(QStringLiteral("map.png"), image, true);
                checkEchoCount();
            });
    auto planner = [this](const char* topic) {
        return [this, topic](const QByteArray& image, int w, int h, float res, float ox, float oy) {
            print(echo::mapText(QString::fromLatin1(topic), image, w, h, res, ox, oy));
        };
    };
    connect(this, &Base::mapPlanner_changed, this, planner("mapPlanner"));
    connect(this, &Base::mapPlannerEdited_changed, this, planner("mapPlannerEdited"));
    connect(this, &Base::motor_debug_changed, this,
            [this](int motor, const QVector<unsigned>& t, const QVector<float>& ss,
                   const QVector<float>& s, const QVector<float>& c,
                   const QVector<float>& cp) { print(echo::motorDebug(motor, t, ss, s, c, cp)); });
    connect(this, &Base::start_motor_debug_changed, this,
            [this](int motor) { print(echo::startMotorDebug(motor)); });
    connect(this, &Base::upload_program_changed, this,
            [this](const QByteArray& j, const QByteArray& d) { print(echo::uploadProgram(j, d)); });
}

bool Client::publish(const QStringList& args) {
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
    m_publishTimer = new QTimer(this);
    connect(m_publishTimer, &QTimer::timeout, this, &Client::on_publish_timer_timeout);
    m_publishTimer->setSingleShot(timing.singleShot);
    m_publishTimer->setInterval(timing.intervalMs);
    return true;
}

void Client::failPublication(const QString& message) {
    if (!message.isEmpty())
        emit log(message, 0);
    std::exit(1);
}

void Client::on_publish_timer_timeout() {
    const PubPlan plan = planPublish(m_publishTopic, m_publishArgs,
                                     [this](int n) { return jsonMessageWithDataTopicName(n); });
    if (plan.exitCode != 0)
        failPublication(plan.message);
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
        endRun(0);
    }
}

bool Client::invoke(const PubCall& call) {
    QString error;
    const bool sent = invokePublisher(*this, call, &error);
    if (!error.isEmpty())
        emit log(error, 0);
    return sent;
}
