#include "Publish.h"

#include "Text.h"

#include <QFile>
#include <QHostAddress>
#include <QPointF>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace busprobe {

namespace {

const QString kJsonPrefix = QStringLiteral("json_message_with_data_topic_");

QString num(qint64 v) {
    return QString::number(v);
}
QString bit(bool v) {
    return v ? QStringLiteral("1") : QStringLiteral("0");
}
QString tf(bool v) {
    return flag(v, "true", "false");
}

// Collects the state of one plan: the words, the conversions' range errors and the result.
class Planner {
public:
    Planner(const QString& topic, const QStringList& words) : topic(topic), words(words) {}

    const QString& topic;
    const QStringList& words;
    PubPlan plan;
    bool outOfRange = false;

    int count() const { return words.size(); }
    const QString& w(int i) const { return words.at(i); }

    int toInt(int i) { return intWord(w(i), &outOfRange); }
    unsigned toUInt(int i) { return uintWord(w(i), &outOfRange); }
    float toFloat(int i) { return w(i).toFloat(); }
    double toDouble(int i) { return w(i).toDouble(); }
    // boolean word: anything but "0" is true
    bool boolWord(int i) const { return w(i) != QLatin1String("0"); }
    // boolean number: an int above 0 is true
    bool boolNumber(int i) { return toInt(i) > 0; }

    PubPlan& usage(const QString& text) {
        plan.usage = text;
        return plan;
    }
    PubPlan& fail(const QString& message) {
        plan.exitCode = 1;
        plan.message = message;
        return plan;
    }
    PubPlan& failUsage() { return fail(plan.usage); }

    // Adds the call; refuses it with the usage text when a number did not fit its type. A
    // false result of the publisher prints "Error calling <publisher>" unless told otherwise.
    PubPlan& call(const QString& publisher, const QVariantList& args, const QString& success) {
        return call(publisher, args, success, QStringLiteral("Error calling ") + publisher);
    }
    PubPlan& call(const QString& publisher, const QVariantList& args, const QString& success,
                  const QString& failure) {
        if (outOfRange)
            return failUsage();
        plan.calls << PubCall{publisher, args, success, failure};
        return plan;
    }

    // Reads a whole file of at most MaxFileBytes; a larger or endless one (/dev/zero) fails
    // like one that cannot be opened, after reading no more than the bound.
    bool load(const QString& name, QByteArray* out) {
        QFile f(name);
        QByteArray bytes;
        bool ok = f.open(QIODevice::ReadOnly);
        char chunk[64 * 1024];
        while (ok) {
            const qint64 n = f.read(chunk, sizeof chunk);
            if (n == 0)
                break;
            ok = n > 0 && bytes.size() + n <= MaxFileBytes;
            if (ok)
                bytes.append(chunk, int(n));
        }
        if (!ok) {
            fail(fill(QStringLiteral("Error loading %1"), {name}));
            return false;
        }
        *out = bytes;
        return true;
    }
};

bool matches(const QString& pattern, const QString& name) {
    const QRegularExpression re(QRegularExpression::anchoredPattern(pattern));
    return re.match(name).hasMatch();
}

// The number inside an indexed topic name.
int indexOf(const QString& name, const QString& prefix, const QString& suffix) {
    return QString(name).remove(prefix).remove(suffix).toInt();
}

// A float truncated toward zero into an int; false when it does not fit.
bool truncToInt(double v, int* out) {
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return false;
    *out = static_cast<int>(v);
    return true;
}

QVariant servoList(const QVector<echo::Servo>& list) {
    return QVariant::fromValue(list);
}

void jsonWithData(Planner& p, const QString& numberedTopic) {
    if (p.count() < 1 || p.count() > 2) {
        p.usage(fill(QStringLiteral("Expected: %1 jsonFile [dataFile]"), {p.topic}));
        p.failUsage();
        return;
    }
    const QString numberText = QString(numberedTopic).remove(kJsonPrefix);
    bool tooBig = false;
    const int n = intWord(numberText, &tooBig);
    if (tooBig || n < 0 || n > 63) {
        // A number too large for an int is named as typed rather than as a wrapped value.
        p.fail(fill(QStringLiteral("Topic number %1 out of range"),
                    {tooBig ? numberText.trimmed() : num(n)}));
        return;
    }
    QByteArray json, data;
    if (!p.load(p.w(0), &json))
        return;
    if (p.count() == 2 && !p.load(p.w(1), &data))
        return;
    p.call(QStringLiteral("set_json_message_with_data"), {n, json, data},
           fill(QStringLiteral("published %1 %2\ndata size:%3"),
                {p.topic, bytesText(json), num(data.size())}),
           fill(QStringLiteral("Error calling set_json_message_with_data %1"), {num(n)}));
}

const char* const kJsonFileTopics[] = {"smartdockingvis",
                                       "mclayout",
                                       "mcstatus",
                                       "pathnetwork",
                                       "pathnetwork_edited",
                                       "localizationMode",
                                       "smartlog",
                                       "smartnavigationplan",
                                       "smartlocations",
                                       "smartlocations_edited",
                                       "smartstations",
                                       "smartstations_edited",
                                       "smartrobotinfo",
                                       "smartmyrobotid",
                                       "smartjoblist",
                                       "mapDir",
                                       "kalmeno_charger_info",
                                       "controllerinfo",
                                       "fleetcom_response"};

} // namespace

QVector<float> scanTestRanges() {
    QVector<float> ranges(512);
    for (int i = 0; i < 512; ++i)
        ranges[i] = static_cast<float>(i * 0.01 + 1.0);
    return ranges;
}

QVector<float> scanTestIntensities() {
    QVector<float> intensities(512, 0.0f);
    for (int i = 301; i <= 399; ++i)
        intensities[i] = 1.0f;
    return intensities;
}

PubTiming pubTiming(const QString& frequencyWord) {
    PubTiming t;
    bool tooBig = false;
    const int frequency = intWord(frequencyWord, &tooBig);
    if (tooBig || frequency < 0) {
        t.valid = false;
        return t;
    }
    if (frequency == 0 || frequencyWord == QLatin1String("once"))
        return t;
    t.singleShot = false;
    t.intervalMs = 1000 / frequency;
    return t;
}

PubPlan planPublish(const QString& topic, const QStringList& words,
                    const JsonNameLookup& jsonName) {
    Planner p(topic, words);
    const int n = p.count();
    auto is = [&](const char* name) { return topic == QLatin1String(name); };

    // Switches, gyroscope and debugging
    if (is("gyroscope") || is("gyroscope_ext")) {
        p.usage(fill(QStringLiteral("Expected: %1 phi rate"), {topic}));
        if (n != 2)
            return p.failUsage();
        const double phi = p.toDouble(0), rate = p.toDouble(1);
        return p.call(QStringLiteral("set_") + topic, {phi, rate},
                      fill(QStringLiteral("published %1 %2 %3"), {topic, real(phi), real(rate)}));
    }
    if (is("set_shutdown") || is("power_button") || is("request_shutdown")) {
        p.usage(fill(QStringLiteral("Expected: %1 0|1"), {topic}));
        if (n != 1)
            return p.failUsage();
        const bool v = p.boolWord(0);
        return p.call(QStringLiteral("set_") + topic, {v},
                      fill(QStringLiteral("published %1 %2"), {topic, tf(v)}));
    }
    if (is("start_hotswap"))
        return p.call(QStringLiteral("start_hotswap"), {}, QString());
    if (is("start_motor_debug")) {
        p.usage(QStringLiteral("Expected: start_motor_debug 0|1|2|3"));
        if (n != 1)
            return p.failUsage();
        const int motor = p.toInt(0);
        if (p.outOfRange || motor < 0 || motor > 3)
            return p.failUsage();
        return p.call(QStringLiteral("start_motor_debug"), {motor},
                      fill(QStringLiteral("published start_motor_debug %1"), {num(motor)}));
    }

    // Motors: the index is tested before the word count
    if (matches(QStringLiteral("motor\\d_setpoint"), topic) ||
        matches(QStringLiteral("motor\\d_reset_position"), topic) ||
        matches(QStringLiteral("set_motor\\d_mode"), topic)) {
        const bool setpoint = topic.endsWith(QLatin1String("_setpoint"));
        const bool reset = topic.endsWith(QLatin1String("_reset_position"));
        const QString prefix =
            reset || setpoint ? QStringLiteral("motor") : QStringLiteral("set_motor");
        const QString suffix = setpoint ? QStringLiteral("_setpoint")
                               : reset  ? QStringLiteral("_reset_position")
                                        : QStringLiteral("_mode");
        const int m = indexOf(topic, prefix, suffix);
        if (m > 3)
            return p.fail(QStringLiteral("motor number out of range"));
        const QString base = prefix + num(m) + suffix; // "motor2_setpoint"
        if (setpoint) {
            p.usage(fill(QStringLiteral("Expected: motor%1_setpoint speed"), {num(m)}));
            if (n != 1)
                return p.failUsage();
            const float speed = p.toFloat(0);
            return p.call(
                QStringLiteral("set_") + base, {speed},
                fill(QStringLiteral("published set_motor%1_setpoint %2"), {num(m), real(speed)}));
        }
        if (reset) {
            p.usage(fill(QStringLiteral("Expected: motor%1_reset_position newPosition"), {num(m)}));
            if (n != 1)
                return p.failUsage();
            const int position = p.toInt(0);
            return p.call(QStringLiteral("set_") + base, {position},
                          fill(QStringLiteral("published set_motor%1_reset_position %2"),
                               {num(m), num(position)}));
        }
        p.usage(fill(QStringLiteral("Expected: set_motor%1_mode mode"), {num(m)}));
        if (n != 1)
            return p.failUsage();
        return p.call(QStringLiteral("set_") + base, {p.w(0)},
                      fill(QStringLiteral("published set_motor%1_mode %2"), {num(m), p.w(0)}));
    }
    if (is("set_pid_parameters")) {
        p.usage(QStringLiteral("Expected: set_pid_parameters motor kp ki kid"));
        if (n != 4)
            return p.failUsage();
        const int motor = p.toInt(0);
        const float kp = p.toFloat(1), ki = p.toFloat(2), kd = p.toFloat(3);
        if (p.outOfRange)
            return p.failUsage();
        if (motor < 0 || motor > 3)
            return p.fail(QStringLiteral("motor number out of range"));
        return p.call(QStringLiteral("set_set_pid_parameters"),
                      {static_cast<unsigned>(motor), kp, ki, kd},
                      fill(QStringLiteral("published set_pid_parameters %1 %2 %3 %4"),
                           {num(motor), real(kp), real(ki), real(kd)}));
    }
    if (is("motor_setpoints") || is("omnidrive")) {
        // three float words; the drive command sits here too, as it takes the same form
        const bool drive = is("omnidrive");
        p.usage(drive ? QStringLiteral("Expected: omnidrive vx vy omega")
                      : QStringLiteral("Expected: motor_setpoints m0 m1 m2"));
        if (n != 3)
            return p.failUsage();
        const float a = p.toFloat(0), b = p.toFloat(1), c = p.toFloat(2);
        return p.call(
            QStringLiteral("set_") + topic, {a, b, c},
            fill(QStringLiteral("published %1 %2 %3 %4"),
                 {drive ? topic : QStringLiteral("set_") + topic, real(a), real(b), real(c)}));
    }

    // Bumpers and IO-board address
    if (is("emergency_bumper") || is("set_emergency_bumper")) {
        p.usage(fill(QStringLiteral("Expected: %1 0|1"), {topic}));
        if (n != 1)
            return p.failUsage();
        const bool v = p.boolWord(0);
        return p.call(QStringLiteral("set_") + topic, {v},
                      fill(QStringLiteral("published %1 %2"), {topic, tf(v)}));
    }
    if (is("qx42_ip4address") || is("set_qx42_ip4address")) {
        p.usage(fill(QStringLiteral("Expected: %1 address netmask"), {topic}));
        if (n != 2)
            return p.failUsage();
        const QHostAddress address(p.w(0)), netmask(p.w(1));
        return p.call(QStringLiteral("set_") + topic, {address.toString(), netmask.toString()},
                      fill(QStringLiteral("published %1 %2 %3"),
                           {topic, address.toString(), netmask.toString()}));
    }

    // Camera: index before count; a refused call ends without a message
    const bool camSettings = matches(QStringLiteral("camera\\d_settings"), topic);
    const bool setCamSettings = matches(QStringLiteral("set_camera\\d_settings"), topic);
    if (camSettings || setCamSettings) {
        const int cam =
            indexOf(topic, camSettings ? QStringLiteral("camera") : QStringLiteral("set_camera"),
                    QStringLiteral("_settings"));
        if (cam > 3)
            return p.fail(QStringLiteral("camera number out of range"));
        p.usage(fill(QStringLiteral("Expected: %1 width height format"), {topic}));
        if (n != 3)
            return p.failUsage();
        const unsigned width = p.toUInt(0), height = p.toUInt(1);
        return p.call(
            camSettings ? QStringLiteral("set_camera_settings")
                        : QStringLiteral("set_set_camera_settings"),
            {static_cast<unsigned>(cam), width, height, p.w(2)},
            fill(QStringLiteral("published %1 %2 %3 %4"), {topic, num(width), num(height), p.w(2)}),
            QString());
    }
    if (matches(QStringLiteral("set_camera\\d_control"), topic)) {
        const int cam = indexOf(topic, QStringLiteral("set_camera"), QStringLiteral("_control"));
        if (cam > 3)
            return p.fail(QStringLiteral("camera number out of range"));
        p.usage(fill(QStringLiteral("Expected: %1 name value"), {topic}));
        if (n != 2)
            return p.failUsage();
        const unsigned value = p.toUInt(1);
        if (value > static_cast<unsigned>(std::numeric_limits<int>::max()))
            return p.failUsage();
        return p.call(QStringLiteral("set_set_camera_control"),
                      {static_cast<unsigned>(cam), p.w(0), static_cast<int>(value)},
                      QStringLiteral("published ") + topic + QLatin1Char(' ') + p.w(0) +
                          QLatin1Char(' ') + p.w(1),
                      QString());
    }

    // Drive and sensor inputs
    if (is("digital_input")) {
        p.usage(QStringLiteral("Expected: digital_input din1 din2 ... din8"));
        if (n != 8)
            return p.failUsage();
        QVector<bool> in;
        QStringList shown;
        for (int i = 0; i < 8; ++i) {
            in << p.boolNumber(i);
            shown << bit(in.last());
        }
        return p.call(QStringLiteral("set_digital_input"), {QVariant::fromValue(in)},
                      QStringLiteral("published set_digital_input ") +
                          shown.join(QLatin1Char(' ')));
    }
    if (is("analog_input") || is("distance_sensors")) {
        const bool analog = is("analog_input");
        const int want = analog ? 8 : 9;
        p.usage(analog ? QStringLiteral("Expected: analog_input ain1 ain2 ... ain8")
                       : QStringLiteral("Expected: distance_sensors ir1 ir2 ... ir9"));
        if (n != want)
            return p.failUsage();
        QVector<float> values;
        QStringList shown;
        for (int i = 0; i < want; ++i) {
            values << p.toFloat(i);
            shown << real(values.last());
        }
        return p.call(QStringLiteral("set_") + topic, {QVariant::fromValue(values)},
                      QStringLiteral("published set_") + topic + QLatin1Char(' ') +
                          shown.join(QLatin1Char(' ')));
    }
    if (is("bumper")) {
        p.usage(QStringLiteral("Expected: bumper value"));
        if (n != 1)
            return p.failUsage();
        const bool hit = p.boolNumber(0);
        return p.call(QStringLiteral("set_bumper"), {hit},
                      QStringLiteral("published set_bumper ") + flag(hit, "hit", "not hit"));
    }

    // Power
    if (is("battery")) {
        p.usage(QStringLiteral("Expected: battery voltage current ext_power(0,1) num_chargers "
                               "batteryType(0=Pb,1=NiMH) batteryLow(0,1) "
                               "batteryLowShutdownCounter"));
        if (n != 7)
            return p.failUsage();
        const float voltage = p.toFloat(0), current = p.toFloat(1);
        const bool ext = p.boolNumber(2);
        const int chargers = p.toInt(3);
        const QString type = p.toInt(4) > 0 ? QStringLiteral("NiMH") : QStringLiteral("Pb");
        const bool low = p.boolNumber(5);
        const int counter = p.toInt(6);
        return p.call(QStringLiteral("set_battery"),
                      {voltage, current, ext, chargers, type, low, counter},
                      fill(QStringLiteral("published set_battery\nVoltage: %1\nCurrent: "
                                          "%2\nExternal power: %3\nNum chargers: %4\nBattery "
                                          "type: %5\nBattery low: %6\nBattery shutdown counter: "
                                          "%7"),
                           {real(voltage), real(current), flag(ext, "yes", "no"), num(chargers),
                            type, flag(low, "yes", "no"), num(counter)}));
    }
    if (matches(QStringLiteral("charger\\d_info"), topic)) {
        const int c = indexOf(topic, QStringLiteral("charger"), QStringLiteral("_info"));
        if (c > 2)
            return p.fail(QStringLiteral("charger number out of range"));
        p.usage(fill(QStringLiteral("Expected: %1 time batteryVoltage chargingCurrent bat1temp "
                                    "bat2temp state_number stateString"),
                     {topic}));
        if (n != 7)
            return p.failUsage();
        const unsigned time = p.toUInt(0);
        const float v = p.toFloat(1), i = p.toFloat(2), t1 = p.toFloat(3), t2 = p.toFloat(4);
        const int state = p.toInt(5);
        return p.call(
            fill(QStringLiteral("set_charger%1_info"), {num(c)}),
            {time, v, i, t1, t2, state, p.w(6)},
            fill(QStringLiteral("published %1 %2 %3 %4 %5 %6 %7 %8"),
                 {topic, num(time), real(v), real(i), real(t1), real(t2), num(state), p.w(6)}),
            QString());
    }

    // Display, pose and log
    if (is("display_text")) {
        p.usage(QStringLiteral("Expected: display_text text row col clear_before clear_after"));
        if (n < 1 || n > 5)
            return p.failUsage();
        const QString text = QString(p.w(0)).replace(QStringLiteral("\\n"), QStringLiteral("\n"));
        const unsigned row = n > 1 ? p.toUInt(1) : 0;
        const unsigned col = n > 2 ? p.toUInt(2) : 0;
        const bool cb = n > 3 ? p.boolNumber(3) : true;
        const bool ca = n > 4 ? p.boolNumber(4) : true;
        return p.call(QStringLiteral("set_display_text"), {text, row, col, cb, ca},
                      fill(QStringLiteral("published set_display_text\n%1\nr=%2 c=%3 cb=%4 ca=%5"),
                           {text, num(row), num(col), bit(cb), bit(ca)}));
    }
    if (is("odometry")) {
        p.usage(QStringLiteral("Expected: odometry x[m] y[m] phi[deg] [vx[m/s] vy[m/s] "
                               "omega[rad/s] [seq]]"));
        if (n != 3 && n != 6 && n != 7)
            return p.failUsage();
        const double x = p.toDouble(0), y = p.toDouble(1), phi = p.toDouble(2);
        const float vx = n > 3 ? p.toFloat(3) : 0.0f;
        const float vy = n > 3 ? p.toFloat(4) : 0.0f;
        const float omega = n > 3 ? p.toFloat(5) : 0.0f;
        const unsigned seq = n > 6 ? p.toUInt(6) : 0u;
        return p.call(
            QStringLiteral("set_odometry"), {x, y, toRadians(phi), vx, vy, omega, seq},
            fill(QStringLiteral("published odometry %1 %2 %3"), {real(x), real(y), real(phi)}));
    }
    if (is("set_odometry")) {
        p.usage(QStringLiteral("Expected: set_odometry x[m] y[m] phi[deg]"));
        if (n != 3)
            return p.failUsage();
        const double x = p.toDouble(0), y = p.toDouble(1), phi = p.toDouble(2);
        return p.call(
            QStringLiteral("set_set_odometry"), {x, y, toRadians(phi)},
            fill(QStringLiteral("published set_odometry %1 %2 %3"), {real(x), real(y), real(phi)}));
    }
    if (is("pose")) {
        p.usage(QStringLiteral("Expected: pose x[m] y[m] phi[deg] errx erry errphi sequence"));
        if (n != 7)
            return p.failUsage();
        const double x = p.toDouble(0), y = p.toDouble(1), phi = p.toDouble(2);
        const double ex = p.toDouble(3), ey = p.toDouble(4), ephi = p.toDouble(5);
        const double seq = p.toDouble(6);
        const double whole = std::trunc(seq);
        if (!(whole >= 0.0 && whole <= 4294967295.0))
            return p.failUsage();
        return p.call(
            QStringLiteral("set_pose"),
            {x, y, toRadians(phi), ex, ey, ephi, static_cast<unsigned>(whole)},
            fill(QStringLiteral("published set_pose %1 %2 %3 %4 %5 %6 %7"),
                 {real(x), real(y), real(phi), real(ex), real(ey), real(ephi), real(seq)}));
    }
    if (is("log") || is("set_log_level")) {
        const bool log = is("log");
        p.usage(log ? QStringLiteral("Expected: log message level")
                    : QStringLiteral("Expected: set_log_level publisher level"));
        if (n != 2)
            return p.failUsage();
        const int level = p.toInt(1);
        return p.call(log ? QStringLiteral("set_log") : QStringLiteral("set_set_log_level"),
                      {p.w(0), level},
                      fill(QStringLiteral("published %1 %2 %3"), {topic, p.w(0), num(level)}));
    }
    if (is("custom_message")) {
        p.usage(QStringLiteral("Expected: custom_message id data"));
        if (n != 2)
            return p.failUsage();
        const unsigned id = p.toUInt(0);
        return p.call(
            QStringLiteral("set_custom_message"), {id, p.w(1).toLatin1()},
            fill(QStringLiteral("published set_custom_message %1 %2"), {num(id), p.w(1)}));
    }
    if (matches(QStringLiteral("^custom_message[0-3]{1,1}$"), topic)) {
        const int c = indexOf(topic, QStringLiteral("custom_message"), QString());
        p.usage(fill(QStringLiteral("Expected: custom_message%1 data"), {num(c)}));
        if (n != 1)
            return p.failUsage();
        return p.call(fill(QStringLiteral("set_custom_message%1"), {num(c)}), {p.w(0).toLatin1()},
                      fill(QStringLiteral("published set_custom_message%1 %2"), {num(c), p.w(0)}),
                      fill(QStringLiteral("Error calling set_custom_message%1"), {num(c)}));
    }

    // Kinect devices
    static const char* const kKinect[] = {"set_tilt", "set_led", "set_video_format",
                                          "set_depth_format"};
    static const char* const kKinectWord[] = {"degrees", "state", "format", "format"};
    for (int k = 0; k < 4; ++k) {
        const QString suffix = QStringLiteral("_") + QLatin1String(kKinect[k]);
        if (!matches(QStringLiteral("^kinect[0-3]{1,1}") + suffix + QStringLiteral("$"), topic))
            continue;
        const int dev = indexOf(topic, QStringLiteral("kinect"), suffix);
        const QString name = fill(QStringLiteral("kinect%1") + suffix, {num(dev)});
        p.usage(QStringLiteral("Expected: ") + name + QLatin1Char(' ') +
                QLatin1String(kKinectWord[k]));
        if (n != 1)
            return p.failUsage();
        QVariant value;
        QString shown;
        if (k == 0) {
            const int tilt = p.toInt(0);
            value = static_cast<double>(tilt);
            shown = num(tilt);
        } else {
            const unsigned v = p.toUInt(0);
            value = v;
            shown = num(v);
        }
        return p.call(QStringLiteral("set_kinect") + suffix, {static_cast<unsigned>(dev), value},
                      QStringLiteral("published set_") + name + QLatin1Char(' ') + shown,
                      QStringLiteral("Error calling set_") + name);
    }

    // Servo arm
    if (is("grappler_servos") || is("grappler_readings")) {
        const bool servos = is("grappler_servos");
        p.usage(servos ? QStringLiteral("Expected: grappler_servos channel id cwlimit ccwlimit "
                                        "[channel id cwlimit ccwlimit [channel id cwlimit "
                                        "ccwlimit [...]]]")
                       : QStringLiteral("Expected: grappler_readings channel id angle speed "
                                        "[channel id angle speed [channel id angle speed "
                                        "[...]]]"));
        if (n == 0 || n % 4 != 0)
            return p.failUsage();
        QVector<echo::Servo> list;
        for (int i = 0; i < n; i += 4) {
            echo::Servo s;
            s.channel = p.toInt(i);
            s.id = p.toInt(i + 1);
            if (servos) {
                s.cwAxisLimit = p.toFloat(i + 2);
                s.ccwAxisLimit = p.toFloat(i + 3);
            } else {
                s.angle = p.toFloat(i + 2);
                s.speed = p.toFloat(i + 3);
            }
            list << s;
        }
        return p.call(QStringLiteral("set_") + topic, {servoList(list)},
                      echo::servos(servos ? QStringLiteral("published grappler_servos")
                                          : QStringLiteral("published set_grappler_readings"),
                                   list));
    }
    if (is("grappler_set_positions")) {
        p.usage(QStringLiteral("Expected: grappler_set_positions angle1 speed1 [angle2 speed2 "
                               "[angle3 speed3 [...]]]"));
        if (n == 0 || n % 2 != 0)
            return p.failUsage();
        QVector<echo::Servo> list;
        QString pairs;
        for (int i = 0; i < n; i += 2) {
            echo::Servo s;
            s.angle = p.toFloat(i);
            s.speed = p.toFloat(i + 1);
            list << s;
            pairs += fill(QStringLiteral("\n%1 %2"), {real(s.angle), real(s.speed)});
        }
        return p.call(QStringLiteral("set_grappler_set_positions"), {servoList(list)},
                      fill(QStringLiteral("published grappler_set_positions %1"), {pairs}));
    }
    if (is("grappler_set_position")) {
        p.usage(QStringLiteral("Expected: grappler_set_position channel id angle speed"));
        if (n != 4)
            return p.failUsage();
        echo::Servo s;
        s.channel = p.toInt(0);
        s.id = p.toInt(1);
        const int angle = p.toInt(2), speed = p.toInt(3);
        s.angle = static_cast<float>(angle);
        s.speed = static_cast<float>(speed);
        return p.call(QStringLiteral("set_grappler_set_positions"), {servoList({s})},
                      fill(QStringLiteral("published grappler_set_position %1 %2 %3 %4"),
                           {num(s.channel), num(s.id), num(angle), num(speed)}),
                      QStringLiteral("Error calling set_grappler_set_positions"));
    }
    if (is("grappler_set_power")) {
        p.usage(QStringLiteral("Expected: grappler_set_power line power"));
        if (n != 2)
            return p.failUsage();
        const int line = p.toInt(0);
        const bool power = p.boolNumber(1);
        return p.call(QStringLiteral("set_grappler_set_power"), {line, power},
                      fill(QStringLiteral("published grappler_set_power %1 %2"),
                           {num(line), flag(power, "on", "off")}));
    }
    if (is("grappler_toggle_torque")) {
        p.usage(QStringLiteral("Expected: grappler_toggle_torque"));
        if (n != 0)
            return p.failUsage();
        return p.call(QStringLiteral("set_grappler_toggle_torque"), {},
                      QStringLiteral("published grappler_toggle_torque"));
    }

    // Outputs and relays
    if (is("set_digital_output") || is("set_relay")) {
        p.usage(fill(QStringLiteral("Expected: %1 index state"), {topic}));
        if (n != 2)
            return p.failUsage();
        const int index = p.toInt(0);
        const bool state = p.toInt(1) != 0;
        if (p.outOfRange)
            return p.failUsage();
        if (index < 0 || index > 7)
            return p.fail(QStringLiteral("index out of range"));
        return p.call(QStringLiteral("set_") + topic, {static_cast<unsigned>(index), state},
                      fill(QStringLiteral("published %1 %2 %3"), {topic, num(index), bit(state)}));
    }
    if (is("set_digital_output_array") || is("set_relay_array")) {
        const int outputs = is("set_relay_array") ? 2 : 8;
        p.usage(fill(QStringLiteral("Expected: %1 data"), {topic}));
        if (n != 1)
            return p.failUsage();
        const int mask = p.toInt(0);
        QVector<bool> states;
        for (int i = 0; i < outputs; ++i)
            states << (((static_cast<unsigned>(mask) >> i) & 1u) != 0);
        return p.call(QStringLiteral("set_") + topic, {QVariant::fromValue(states)},
                      fill(QStringLiteral("published %1 %2"), {topic, num(mask)}));
    }
    if (matches(QStringLiteral("charger\\d_clear_error"), topic)) {
        const int c = indexOf(topic, QStringLiteral("charger"), QStringLiteral("_clear_error"));
        if (c > 2)
            return p.fail(QStringLiteral("charger number out of range"));
        p.usage(fill(QStringLiteral("Expected: charger%1_clear_error"), {num(c)}));
        if (n != 0)
            return p.failUsage();
        static const char* const kFailure[] = {"Error calling set_charger0_clear_error",
                                               "Error set_charger1_clear_error",
                                               "Error set_charger2_clear_error"};
        return p.call(fill(QStringLiteral("set_charger%1_clear_error"), {num(c)}), {},
                      fill(QStringLiteral("published charger%1_clear_error"), {num(c)}),
                      QString::fromLatin1(kFailure[c]));
    }
    if (is("gripper_state")) {
        p.usage(QStringLiteral("Expected: gripper_state moving|open|closed"));
        if (n != 1)
            return p.failUsage();
        const QStringList states = {QStringLiteral("moving"), QStringLiteral("open"),
                                    QStringLiteral("closed")};
        const int state = states.indexOf(p.w(0));
        if (state < 0)
            return p.failUsage();
        return p.call(QStringLiteral("set_gripper_state"), {state},
                      QStringLiteral("published gripper_state ") + p.w(0));
    }

    // Maps and sensors
    if (is("map")) {
        p.usage(QStringLiteral("Expected: map filename width height resolution offsetx offsety"));
        if (n != 6)
            return p.failUsage();
        QByteArray image;
        if (!p.load(p.w(0), &image))
            return p.plan;
        const float w = p.toFloat(1), h = p.toFloat(2);
        const float res = p.toFloat(3), ox = p.toFloat(4), oy = p.toFloat(5);
        int width = 0, height = 0;
        if (!truncToInt(w, &width) || !truncToInt(h, &height))
            return p.failUsage();
        return p.call(QStringLiteral("set_map"), {image, width, height, res, ox, oy},
                      fill(QStringLiteral("published map %1 %2 %3 %4 %5 %6"),
                           {num(image.size()), real(w), real(h), real(res), real(ox), real(oy)}));
    }
    if (is("mapPlannerEdited")) {
        p.usage(QStringLiteral("Expected: map pngFileName"));
        if (n != 1)
            return p.failUsage();
        QByteArray image;
        if (!p.load(p.w(0), &image))
            return p.plan;
        return p.call(QStringLiteral("set_mapPlannerEdited"), {image, 0, 0, 0.0f, 0.0f, 0.0f},
                      fill(QStringLiteral("published mapPlannerEdited %1"), {num(image.size())}));
    }
    if (is("sensors")) {
        p.usage(QStringLiteral("Expected: sensors name0 value0 unit0 [name1 value1 unit1 [...]]"));
        if (n == 0 || n % 3 != 0)
            return p.failUsage();
        QVector<QString> names, units;
        QVector<float> values;
        QString shown = QStringLiteral("published sensors\n");
        for (int i = 0; i < n; i += 3) {
            names << p.w(i);
            values << p.toFloat(i + 1);
            units << p.w(i + 2);
            shown += fill(QStringLiteral("%1 %2%3\n"),
                          {names.last(), real(values.last()), units.last()});
        }
        return p.call(
            QStringLiteral("set_sensors"),
            {QVariant::fromValue(names), QVariant::fromValue(values), QVariant::fromValue(units)},
            shown);
    }
    if (is("poseOnMap")) {
        p.usage(QStringLiteral("Expected: poseOnMap x y r"));
        if (n != 3)
            return p.failUsage();
        const float x = p.toFloat(0), y = p.toFloat(1), r = p.toFloat(2);
        return p.call(QStringLiteral("set_poseOnMap"), {QPointF(x, y), static_cast<double>(r)},
                      QString());
    }
    if (is("scan0")) {
        QVariantMap parameters;
        QString key;
        for (const QString& word : words) {
            if (key.isEmpty()) {
                key = word;
            } else {
                parameters.insert(key, word);
                key.clear();
            }
        }
        QString shown = QStringLiteral("published scan0\nnum ranges 512");
        for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
            shown += fill(QStringLiteral("\n%1 : %2"), {it.key(), it.value().toString()});
        return p.call(QStringLiteral("set_scan0"),
                      {QVariant::fromValue(scanTestRanges()),
                       QVariant::fromValue(scanTestIntensities()), parameters},
                      shown);
    }
    if (is("fleetcom_request")) {
        p.usage(QStringLiteral("Expected: fleetcom_request message"));
        if (n != 1)
            return p.failUsage();
        return p.call(QStringLiteral("set_fleetcom_request"), {p.w(0)},
                      QStringLiteral("published set_fleetcom_request ") + p.w(0));
    }

    // JSON documents from files
    for (const char* name : kJsonFileTopics) {
        if (!is(name))
            continue;
        p.usage(fill(QStringLiteral("Expected: %1 filename"), {topic}));
        if (n != 1)
            return p.failUsage();
        QByteArray json;
        if (!p.load(p.w(0), &json))
            return p.plan;
        return p.call(QStringLiteral("set_") + topic, {json},
                      fill(QStringLiteral("published %1 %2"), {topic, bytesText(json)}),
                      QStringLiteral("Error calling set_") + topic);
    }
    if (is("mapDir_request") || is("mapDir_response")) {
        p.usage(fill(QStringLiteral("Expected: %1 jsonFile dataFile"), {topic}));
        if (n != 2)
            return p.failUsage();
        QByteArray json, data;
        if (!p.load(p.w(0), &json) || !p.load(p.w(1), &data))
            return p.plan;
        return p.call(QStringLiteral("set_") + topic, {json, data},
                      fill(QStringLiteral("published %1 %2\ndata size:%3"),
                           {topic, bytesText(json), num(data.size())}),
                      QStringLiteral("Error calling set_") + topic);
    }

    // Numbered JSON topics, by number or by a name of the library's table
    if (topic.startsWith(kJsonPrefix)) {
        jsonWithData(p, topic);
        return p.plan;
    }
    bool found = false;
    if (!topic.isEmpty() && jsonName) {
        for (int i = 0; i < 64 && p.plan.exitCode == 0; ++i) {
            if (jsonName(i) != topic)
                continue;
            found = true;
            jsonWithData(p, kJsonPrefix + num(i));
        }
    }
    if (found)
        return p.plan;
    return p.fail(fill(QStringLiteral("Unkown topic %1"), {topic}));
}

} // namespace busprobe
