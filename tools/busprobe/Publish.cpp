/*
 * Turns a topic name and its command-line words into a PubPlan: a list of publisher calls with
 * their arguments and report texts, or an exit code of 1 with a message. planPublish tries the
 * entries of kRules in order with anchored patterns, and the first match either runs its own
 * handler or goes through applyRule, which converts one word per letter of the rule's kinds
 * string. Topics that match no rule fall back to the numbered JSON topics, by number or through
 * the caller's name lookup. All the handlers share one Planner, whose outOfRange flag gathers
 * range errors from the conversions, so the plan is refused only when the call is added. The file
 * also builds the fixed scan0 test data and reads a publishing frequency into a PubTiming.
 */
#include "Publish.h"

#include "Text.h"

#include <QFile>
#include <QHostAddress>
#include <QPointF>
#include <QRegularExpression>

#include <cmath>
#include <limits>
#include <vector>

namespace busprobe {

namespace {

// Topics of the form prefix plus a number from 0 to 63 go to jsonWithData; the prefix is also
// stripped there to leave the number.
const QString kJsonPrefix = QStringLiteral("json_message_with_data_topic_");

// Takes qint64, so both int and unsigned values pass without a sign change, e.g. 4294967295u shows
// as "4294967295".
QString num(qint64 v) {
    return QString::number(v);
}
QString bit(bool v) {
    return v ? QStringLiteral("1") : QStringLiteral("0");
}
// The display of the 'b' word kind in applyRule.
QString tf(bool v) {
    return flag(v, "true", "false");
}

// Collects the state of one plan: the words, the conversions' range errors and the result.
class Planner {
public:
    // Keeps references, not copies, so topic and words must outlive the Planner; planPublish's own
    // parameters do.
    Planner(const QString& topic, const QStringList& words) : topic(topic), words(words) {}

    const QString& topic;
    const QStringList& words;
    // Handlers return a reference to this member, and planPublish returns a copy of it.
    PubPlan plan;
    bool outOfRange = false;

    int count() const { return words.size(); }
    const QString& w(int i) const { return words.at(i); }

    // intWord records a value that does not fit in outOfRange instead of failing here, so a
    // handler can convert every word first and test once.
    int toInt(int i) { return intWord(w(i), &outOfRange); }
    unsigned toUInt(int i) { return uintWord(w(i), &outOfRange); }
    // QString::toFloat gives 0 for a word that is not a number, and no range error is recorded, so
    // such a word is sent as 0.
    float toFloat(int i) { return w(i).toFloat(); }
    double toDouble(int i) { return w(i).toDouble(); }
    // boolean word: anything but "0" is true
    bool boolWord(int i) const { return w(i) != QLatin1String("0"); }
    // boolean number: an int above 0 is true
    bool boolNumber(int i) { return toInt(i) > 0; }

    // Sets the text that failUsage later reports. Handlers call it before their count test so
    // every refusal shows the right usage.
    PubPlan& usage(const QString& text) {
        plan.usage = text;
        return plan;
    }
    // Any non-zero exitCode also stops the JSON name loop in planPublish from adding more calls.
    PubPlan& fail(const QString& message) {
        plan.exitCode = 1;
        plan.message = message;
        return plan;
    }
    PubPlan& failUsage() { return fail(plan.usage); }

    // Adds the call; refuses it with the usage text when a number did not fit its type. A
    // false result of the publisher prints "Error calling <publisher>" unless told otherwise.
    PubPlan& call(const QString& publisher, const QVariantList& args, const QString& success) {
        // Example: publisher "set_bumper" gets the failure text "Error calling set_bumper".
        return call(publisher, args, success, QStringLiteral("Error calling ") + publisher);
    }
    PubPlan& call(const QString& publisher, const QVariantList& args, const QString& success,
                  const QString& failure) {
        // Because the flag is tested only here, a word that overflowed anywhere earlier in the
        // handler refuses the whole plan with the usage text, even when the bad value was never
        // range-checked by the handler itself.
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
        // A 64 KiB buffer on the stack; each read appends at most this much, so the total is
        // checked before every append.
        char chunk[64 * 1024];
        while (ok) {
            const qint64 n = f.read(chunk, sizeof chunk);
            // A read of 0 bytes is the end of the file; a negative count is a read error and
            // clears ok on the next line.
            if (n == 0)
                break;
            // The size test comes before the append, so the kept bytes never exceed MaxFileBytes.
            // A file of exactly MaxFileBytes still loads.
            ok = n > 0 && bytes.size() + n <= MaxFileBytes;
            if (ok)
                bytes.append(chunk, int(n));
        }
        if (!ok) {
            // The failure is written into the plan here, so callers only need to return p.plan
            // when this returns false.
            fail(fill(QStringLiteral("Error loading %1"), {name}));
            return false;
        }
        *out = bytes;
        return true;
    }
};

// A float truncated toward zero into an int; false when it does not fit.
bool truncToInt(double v, int* out) {
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. The open bounds keep every value whose truncation fits: 2147483647.9 becomes
    // 2147483647 and -2147483648.5 becomes -2147483648, while 2147483648.0 is refused.
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Wraps the list as one QVariant, so a servo list travels as a single argument of the call.
QVariant servoList(const QVector<echo::Servo>& list) {
    return QVariant::fromValue(list);
}

void jsonWithData(Planner& p, const QString& numberedTopic) {
    // The word count is tested before the topic number, so a bad count reports the usage even when
    // the number is out of range.
    if (p.count() < 1 || p.count() > 2) {
        p.usage(fill(QStringLiteral("Expected: %1 jsonFile [dataFile]"), {p.topic}));
        p.failUsage();
        return;
    }
    // QString::remove drops every occurrence of the prefix. Example:
    // "json_message_with_data_topic_5" leaves "5", which gives n = 5.
    const QString numberText = QString(numberedTopic).remove(kJsonPrefix);
    bool tooBig = false;
    const int n = intWord(numberText, &tooBig);
    // Only 0 to 63 are accepted; "json_message_with_data_topic_64" fails with "Topic number 64 out
    // of range".
    if (tooBig || n < 0 || n > 63) {
        // A number too large for an int is named as typed rather than as a wrapped value.
        p.fail(fill(QStringLiteral("Topic number %1 out of range"),
                    {tooBig ? numberText.trimmed() : num(n)}));
        return;
    }
    QByteArray json, data;
    // The JSON file is loaded before the data file; a failure of either has already set the plan's
    // message, so returning is enough.
    if (!p.load(p.w(0), &json))
        return;
    if (p.count() == 2 && !p.load(p.w(1), &data))
        return;
    // The data file is optional; without it an empty QByteArray is sent as the third value and the
    // data size shows as 0.
    p.call(QStringLiteral("set_json_message_with_data"), {n, json, data},
           fill(QStringLiteral("published %1 %2\ndata size:%3"),
                {p.topic, bytesText(json), num(data.size())}),
           fill(QStringLiteral("Error calling set_json_message_with_data %1"), {num(n)}));
}

} // namespace

QVector<float> scanTestRanges() {
    // 512 ranges rising by 0.01 from 1.0, so index 0 is 1.0 and index 511 is 6.11.
    QVector<float> ranges(512);
    for (int i = 0; i < 512; ++i)
        ranges[i] = static_cast<float>(i * 0.01 + 1.0);
    return ranges;
}

QVector<float> scanTestIntensities() {
    // All zeros except indices 301 through 399, which gives 99 entries of 1.0.
    QVector<float> intensities(512, 0.0f);
    for (int i = 301; i <= 399; ++i)
        intensities[i] = 1.0f;
    return intensities;
}

PubTiming pubTiming(const QString& frequencyWord) {
    PubTiming t;
    bool tooBig = false;
    const int frequency = intWord(frequencyWord, &tooBig);
    // A frequency too large for an int, or a negative one, marks the timing invalid.
    if (tooBig || frequency < 0) {
        t.valid = false;
        return t;
    }
    // Zero and "once" return t as default-constructed, keeping whatever single-shot timing
    // PubTiming starts with.
    if (frequency == 0 || frequencyWord == QLatin1String("once"))
        return t;
    t.singleShot = false;
    // Integer division: 4 gives 250 ms, 3 gives 333 ms, and any frequency above 1000 gives an
    // interval of 0.
    t.intervalMs = 1000 / frequency;
    return t;
}

namespace {

// Topics whose words need more than one conversion per word: each builds its call itself.
// `index` is the number in the topic's name where its pattern has one.

PubPlan& startHotswap(Planner& p, int) {
    // Takes no words and gives no success text. Because the count is never tested, any extra words
    // are ignored.
    return p.call(QStringLiteral("start_hotswap"), {}, QString());
}

PubPlan& startMotorDebug(Planner& p, int) {
    p.usage(QStringLiteral("Expected: start_motor_debug 0|1|2|3"));
    if (p.count() != 1)
        return p.failUsage();
    const int motor = p.toInt(0);
    // Overflow is tested here as well as in call so that a huge number is refused before the 0 to
    // 3 test rather than being compared after wrapping.
    if (p.outOfRange || motor < 0 || motor > 3)
        return p.failUsage();
    return p.call(QStringLiteral("start_motor_debug"), {motor},
                  fill(QStringLiteral("published start_motor_debug %1"), {num(motor)}));
}

// The motor is tested after the word count, unlike the motors' indexed topics.
PubPlan& setPidParameters(Planner& p, int) {
    p.usage(QStringLiteral("Expected: set_pid_parameters motor kp ki kid"));
    if (p.count() != 4)
        return p.failUsage();
    const int motor = p.toInt(0);
    const float kp = p.toFloat(1), ki = p.toFloat(2), kd = p.toFloat(3);
    // An overflowing word gives the usage text; only a value that fits but lies outside 0 to 3
    // gives the motor range message, the same text as kMotorRange.
    if (p.outOfRange)
        return p.failUsage();
    if (motor < 0 || motor > 3)
        return p.fail(QStringLiteral("motor number out of range"));
    // The motor goes out as unsigned. The test above makes the cast safe from negatives.
    return p.call(QStringLiteral("set_set_pid_parameters"),
                  {static_cast<unsigned>(motor), kp, ki, kd},
                  fill(QStringLiteral("published set_pid_parameters %1 %2 %3 %4"),
                       {num(motor), real(kp), real(ki), real(kd)}));
}

PubPlan& digitalInput(Planner& p, int) {
    p.usage(QStringLiteral("Expected: digital_input din1 din2 ... din8"));
    if (p.count() != 8)
        return p.failUsage();
    QVector<bool> in;
    QStringList shown;
    // Each word is read as a number, so "1 0 5 -1 0 0 0 0" sends true, false, true, false, false,
    // false, false, false and shows "1 0 1 0 0 0 0 0".
    for (int i = 0; i < 8; ++i) {
        in << p.boolNumber(i);
        shown << bit(in.last());
    }
    return p.call(QStringLiteral("set_digital_input"), {QVariant::fromValue(in)},
                  QStringLiteral("published set_digital_input ") + shown.join(QLatin1Char(' ')));
}

PubPlan& sensorValues(Planner& p, int) {
    // One handler serves both topics: analog_input needs 8 values and distance_sensors 9, and the
    // publisher is "set_" plus the topic as typed.
    const bool analog = p.topic == QLatin1String("analog_input");
    const int want = analog ? 8 : 9;
    p.usage(analog ? QStringLiteral("Expected: analog_input ain1 ain2 ... ain8")
                   : QStringLiteral("Expected: distance_sensors ir1 ir2 ... ir9"));
    if (p.count() != want)
        return p.failUsage();
    QVector<float> values;
    QStringList shown;
    for (int i = 0; i < want; ++i) {
        values << p.toFloat(i);
        shown << real(values.last());
    }
    return p.call(QStringLiteral("set_") + p.topic, {QVariant::fromValue(values)},
                  QStringLiteral("published set_") + p.topic + QLatin1Char(' ') +
                      shown.join(QLatin1Char(' ')));
}

PubPlan& bumper(Planner& p, int) {
    p.usage(QStringLiteral("Expected: bumper value"));
    if (p.count() != 1)
        return p.failUsage();
    // Only a number above 0 counts as a hit, so "-1" is not hit.
    const bool hit = p.boolNumber(0);
    return p.call(QStringLiteral("set_bumper"), {hit},
                  QStringLiteral("published set_bumper ") + flag(hit, "hit", "not hit"));
}

PubPlan& battery(Planner& p, int) {
    p.usage(QStringLiteral("Expected: battery voltage current ext_power(0,1) num_chargers "
                           "batteryType(0=Pb,1=NiMH) batteryLow(0,1) "
                           "batteryLowShutdownCounter"));
    if (p.count() != 7)
        return p.failUsage();
    const float voltage = p.toFloat(0), current = p.toFloat(1);
    const bool ext = p.boolNumber(2);
    const int chargers = p.toInt(3);
    // The battery type goes out as the text "NiMH" or "Pb", not as a number.
    const QString type = p.toInt(4) > 0 ? QStringLiteral("NiMH") : QStringLiteral("Pb");
    const bool low = p.boolNumber(5);
    const int counter = p.toInt(6);
    // Seven values in word order. Overflow in words 2 through 6 is caught by call through the int
    // conversions, while a non-numeric voltage or current is sent as 0.
    return p.call(QStringLiteral("set_battery"),
                  {voltage, current, ext, chargers, type, low, counter},
                  fill(QStringLiteral("published set_battery\nVoltage: %1\nCurrent: "
                                      "%2\nExternal power: %3\nNum chargers: %4\nBattery "
                                      "type: %5\nBattery low: %6\nBattery shutdown counter: "
                                      "%7"),
                       {real(voltage), real(current), flag(ext, "yes", "no"), num(chargers), type,
                        flag(low, "yes", "no"), num(counter)}));
}

// One to five words: row, column and the clear flags may be left out.
PubPlan& displayText(Planner& p, int) {
    const int n = p.count();
    p.usage(QStringLiteral("Expected: display_text text row col clear_before clear_after"));
    if (n < 1 || n > 5)
        return p.failUsage();
    // A typed backslash followed by n becomes a real newline, so "a\nb" puts b on the next line.
    const QString text = QString(p.w(0)).replace(QStringLiteral("\\n"), QStringLiteral("\n"));
    // Left-out values default to row 0, column 0, and both clear flags on.
    const unsigned row = n > 1 ? p.toUInt(1) : 0;
    const unsigned col = n > 2 ? p.toUInt(2) : 0;
    const bool cb = n > 3 ? p.boolNumber(3) : true;
    const bool ca = n > 4 ? p.boolNumber(4) : true;
    return p.call(QStringLiteral("set_display_text"), {text, row, col, cb, ca},
                  fill(QStringLiteral("published set_display_text\n%1\nr=%2 c=%3 cb=%4 ca=%5"),
                       {text, num(row), num(col), bit(cb), bit(ca)}));
}

// Three, six or seven words: the velocities and the sequence may be left out.
PubPlan& odometry(Planner& p, int) {
    const int n = p.count();
    p.usage(QStringLiteral("Expected: odometry x[m] y[m] phi[deg] [vx[m/s] vy[m/s] "
                           "omega[rad/s] [seq]]"));
    // Four or five words are refused, because the three velocities come as a group.
    if (n != 3 && n != 6 && n != 7)
        return p.failUsage();
    const double x = p.toDouble(0), y = p.toDouble(1), phi = p.toDouble(2);
    const float vx = n > 3 ? p.toFloat(3) : 0.0f;
    const float vy = n > 3 ? p.toFloat(4) : 0.0f;
    const float omega = n > 3 ? p.toFloat(5) : 0.0f;
    const unsigned seq = n > 6 ? p.toUInt(6) : 0u;
    // phi is typed in degrees and sent in radians, while the report line shows it in degrees as
    // typed.
    return p.call(
        QStringLiteral("set_odometry"), {x, y, toRadians(phi), vx, vy, omega, seq},
        fill(QStringLiteral("published odometry %1 %2 %3"), {real(x), real(y), real(phi)}));
}

// The sequence is read as a real number and cut toward zero.
PubPlan& pose(Planner& p, int) {
    p.usage(QStringLiteral("Expected: pose x[m] y[m] phi[deg] errx erry errphi sequence"));
    if (p.count() != 7)
        return p.failUsage();
    const double x = p.toDouble(0), y = p.toDouble(1), phi = p.toDouble(2);
    const double ex = p.toDouble(3), ey = p.toDouble(4), ephi = p.toDouble(5);
    const double seq = p.toDouble(6);
    // Example: "12.9" sends 12. "-0.5" truncates to -0.0, which passes the test and sends 0. A NaN
    // sequence or one above 4294967295 gives the usage text.
    const double whole = std::trunc(seq);
    if (!(whole >= 0.0 && whole <= 4294967295.0))
        return p.failUsage();
    return p.call(QStringLiteral("set_pose"),
                  {x, y, toRadians(phi), ex, ey, ephi, static_cast<unsigned>(whole)},
                  fill(QStringLiteral("published set_pose %1 %2 %3 %4 %5 %6 %7"),
                       {real(x), real(y), real(phi), real(ex), real(ey), real(ephi), real(seq)}));
}

PubPlan& grapplerGroups(Planner& p, int) {
    const int n = p.count();
    const bool servos = p.topic == QLatin1String("grappler_servos");
    p.usage(servos ? QStringLiteral("Expected: grappler_servos channel id cwlimit ccwlimit "
                                    "[channel id cwlimit ccwlimit [channel id cwlimit "
                                    "ccwlimit [...]]]")
                   : QStringLiteral("Expected: grappler_readings channel id angle speed "
                                    "[channel id angle speed [channel id angle speed "
                                    "[...]]]"));
    // Words come in groups of four, one servo each; zero words or a partial group is refused.
    if (n == 0 || n % 4 != 0)
        return p.failUsage();
    QVector<echo::Servo> list;
    for (int i = 0; i < n; i += 4) {
        echo::Servo s;
        s.channel = p.toInt(i);
        s.id = p.toInt(i + 1);
        // Each group fills only the two fields its topic uses. The other two are left as a
        // default-constructed echo::Servo has them.
        if (servos) {
            s.cwAxisLimit = p.toFloat(i + 2);
            s.ccwAxisLimit = p.toFloat(i + 3);
        } else {
            s.angle = p.toFloat(i + 2);
            s.speed = p.toFloat(i + 3);
        }
        list << s;
    }
    // The publisher is "set_" plus the topic, e.g. set_grappler_readings; the report lines come
    // from echo::servos.
    return p.call(QStringLiteral("set_") + p.topic, {servoList(list)},
                  echo::servos(servos ? QStringLiteral("published grappler_servos")
                                      : QStringLiteral("published set_grappler_readings"),
                               list));
}

PubPlan& grapplerSetPositions(Planner& p, int) {
    const int n = p.count();
    p.usage(QStringLiteral("Expected: grappler_set_positions angle1 speed1 [angle2 speed2 "
                           "[angle3 speed3 [...]]]"));
    if (n == 0 || n % 2 != 0)
        return p.failUsage();
    QVector<echo::Servo> list;
    QString pairs;
    // Only angle and speed are set. Channel and id stay at the Servo defaults.
    for (int i = 0; i < n; i += 2) {
        echo::Servo s;
        s.angle = p.toFloat(i);
        s.speed = p.toFloat(i + 1);
        list << s;
        // Each pair adds its own line to the report, so the text after the topic starts with a
        // newline.
        pairs += fill(QStringLiteral("\n%1 %2"), {real(s.angle), real(s.speed)});
    }
    return p.call(QStringLiteral("set_grappler_set_positions"), {servoList(list)},
                  fill(QStringLiteral("published grappler_set_positions %1"), {pairs}));
}

// A name of `pub` alone: one servo of the plural topic, angle and speed in whole numbers.
PubPlan& grapplerSetPosition(Planner& p, int) {
    p.usage(QStringLiteral("Expected: grappler_set_position channel id angle speed"));
    if (p.count() != 4)
        return p.failUsage();
    echo::Servo s;
    s.channel = p.toInt(0);
    s.id = p.toInt(1);
    // Angle and speed are read as whole numbers and widened to float. The report shows the ints,
    // so "1 2 90 10" prints as typed.
    const int angle = p.toInt(2), speed = p.toInt(3);
    s.angle = static_cast<float>(angle);
    s.speed = static_cast<float>(speed);
    // The failure text is given here because the default would name the plural publisher without
    // saying which topic was typed.
    return p.call(QStringLiteral("set_grappler_set_positions"), {servoList({s})},
                  fill(QStringLiteral("published grappler_set_position %1 %2 %3 %4"),
                       {num(s.channel), num(s.id), num(angle), num(speed)}),
                  QStringLiteral("Error calling set_grappler_set_positions"));
}

// The output is tested after the word count; any non-zero state is on.
PubPlan& indexedOutput(Planner& p, int) {
    p.usage(fill(QStringLiteral("Expected: %1 index state"), {p.topic}));
    if (p.count() != 2)
        return p.failUsage();
    const int index = p.toInt(0);
    // Unlike boolNumber, any non-zero value, negative ones included, is on.
    const bool state = p.toInt(1) != 0;
    if (p.outOfRange)
        return p.failUsage();
    // Indices 0 to 7 are accepted for both set_digital_output and set_relay.
    if (index < 0 || index > 7)
        return p.fail(QStringLiteral("index out of range"));
    return p.call(QStringLiteral("set_") + p.topic, {static_cast<unsigned>(index), state},
                  fill(QStringLiteral("published %1 %2 %3"), {p.topic, num(index), bit(state)}));
}

// A bit mask over the eight outputs or the two relays.
PubPlan& outputArray(Planner& p, int) {
    // Only set_relay_array has two outputs; set_digital_output_array has eight.
    const int outputs = p.topic == QLatin1String("set_relay_array") ? 2 : 8;
    p.usage(fill(QStringLiteral("Expected: %1 data"), {p.topic}));
    if (p.count() != 1)
        return p.failUsage();
    const int mask = p.toInt(0);
    QVector<bool> states;
    // Bit i of the mask gives output i, lowest bit first: mask 5 with eight outputs gives on, off,
    // on, off, off, off, off, off. The cast to unsigned makes -1 turn every output on.
    for (int i = 0; i < outputs; ++i)
        states << (((static_cast<unsigned>(mask) >> i) & 1u) != 0);
    return p.call(QStringLiteral("set_") + p.topic, {QVariant::fromValue(states)},
                  fill(QStringLiteral("published %1 %2"), {p.topic, num(mask)}));
}

PubPlan& gripperState(Planner& p, int) {
    p.usage(QStringLiteral("Expected: gripper_state moving|open|closed"));
    if (p.count() != 1)
        return p.failUsage();
    const QStringList states = {QStringLiteral("moving"), QStringLiteral("open"),
                                QStringLiteral("closed")};
    // The match is exact and case-sensitive; the state sent is the list position, 0 for moving, 1
    // for open and 2 for closed.
    const int state = states.indexOf(p.w(0));
    if (state < 0)
        return p.failUsage();
    return p.call(QStringLiteral("set_gripper_state"), {state},
                  QStringLiteral("published gripper_state ") + p.w(0));
}

PubPlan& map(Planner& p, int) {
    p.usage(QStringLiteral("Expected: map filename width height resolution offsetx offsety"));
    if (p.count() != 6)
        return p.failUsage();
    QByteArray image;
    // The file is loaded before the numbers are read, so a missing file is reported even when the
    // sizes are bad.
    if (!p.load(p.w(0), &image))
        return p.plan;
    const float w = p.toFloat(1), h = p.toFloat(2);
    const float res = p.toFloat(3), ox = p.toFloat(4), oy = p.toFloat(5);
    int width = 0, height = 0;
    // Width and height are typed as reals and cut toward zero, so "100.7" sends 100; a value
    // outside int range gives the usage text.
    if (!truncToInt(w, &width) || !truncToInt(h, &height))
        return p.failUsage();
    return p.call(QStringLiteral("set_map"), {image, width, height, res, ox, oy},
                  fill(QStringLiteral("published map %1 %2 %3 %4 %5 %6"),
                       {num(image.size()), real(w), real(h), real(res), real(ox), real(oy)}));
}

PubPlan& mapPlannerEdited(Planner& p, int) {
    p.usage(QStringLiteral("Expected: map pngFileName"));
    if (p.count() != 1)
        return p.failUsage();
    QByteArray image;
    if (!p.load(p.w(0), &image))
        return p.plan;
    // Only the image is typed; width, height, resolution and offsets go out as zeros in the same
    // layout as set_map.
    return p.call(QStringLiteral("set_mapPlannerEdited"), {image, 0, 0, 0.0f, 0.0f, 0.0f},
                  fill(QStringLiteral("published mapPlannerEdited %1"), {num(image.size())}));
}

PubPlan& sensors(Planner& p, int) {
    const int n = p.count();
    p.usage(QStringLiteral("Expected: sensors name0 value0 unit0 [name1 value1 unit1 [...]]"));
    // Words come in triples of name, value and unit; zero words or a partial triple is refused.
    if (n == 0 || n % 3 != 0)
        return p.failUsage();
    QVector<QString> names, units;
    QVector<float> values;
    QString shown = QStringLiteral("published sensors\n");
    for (int i = 0; i < n; i += 3) {
        names << p.w(i);
        values << p.toFloat(i + 1);
        units << p.w(i + 2);
        // Each triple adds one line with the unit written right after the value, e.g. "temp
        // 21.5C".
        shown +=
            fill(QStringLiteral("%1 %2%3\n"), {names.last(), real(values.last()), units.last()});
    }
    return p.call(
        QStringLiteral("set_sensors"),
        {QVariant::fromValue(names), QVariant::fromValue(values), QVariant::fromValue(units)},
        shown);
}

PubPlan& poseOnMap(Planner& p, int) {
    p.usage(QStringLiteral("Expected: poseOnMap x y r"));
    if (p.count() != 3)
        return p.failUsage();
    const float x = p.toFloat(0), y = p.toFloat(1), r = p.toFloat(2);
    // x and y are sent together as one QPointF and r is widened to double. The empty success text
    // means no report line.
    return p.call(QStringLiteral("set_poseOnMap"), {QPointF(x, y), static_cast<double>(r)},
                  QString());
}

// The test scan with the words as key-value pairs; no count rule.
PubPlan& scan0(Planner& p, int) {
    QVariantMap parameters;
    QString key;
    for (const QString& word : p.words) {
        // Words alternate between key and value. A trailing key without a value is dropped, and an
        // empty word taken as a key leaves the next word as the key.
        if (key.isEmpty()) {
            key = word;
        } else {
            // QVariantMap::insert replaces an earlier value, so a repeated key keeps its last
            // value.
            parameters.insert(key, word);
            key.clear();
        }
    }
    QString shown = QStringLiteral("published scan0\nnum ranges 512");
    // QVariantMap is ordered by key, so the report lists the parameters sorted, not as typed.
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        shown += fill(QStringLiteral("\n%1 : %2"), {it.key(), it.value().toString()});
    return p.call(QStringLiteral("set_scan0"),
                  {QVariant::fromValue(scanTestRanges()),
                   QVariant::fromValue(scanTestIntensities()), parameters},
                  shown);
}

// One topic or a family of topics that `pub` takes by the common rule: the index test, the
// count of words, one conversion per word, the call and its report lines. Texts: `%1` is the
// topic as typed; in `success`, `%2` and on are the words as shown.
//
// Word kinds:
//   d double   f float   i int   u unsigned int (numbers shown as read)
//   b boolean word, shown true|false      p boolean number, shown on|off
//   s the word as typed                   l the word as Latin-1 bytes, shown as typed
//   a an address, sent and shown as read  g degrees, sent in radians, shown as typed
//   D an int sent as double               c an unsigned int that fits an int, shown as typed
//   F a file, shown as text               S a file, shown by its size
struct Rule {
    // planPublish anchors each pattern, so "map" does not match "mapDir" and each entry must spell
    // out its whole topic.
    const char* pattern; // matches the whole topic; group 1, where there is one, is the index
    // Tested in planPublish only when rangeMessage is set, and before the word count. Entries
    // without a message rely on their pattern to bound the index.
    int maxIndex;        // an index above it is refused with `rangeMessage`
    const char* rangeMessage;
    const char* usage;
    const char* kinds;
    const char* publisher; // the publisher; with the index as first value when `indexFirst`
    bool indexFirst;
    const char* success;
    const char* failure; // null: "Error calling <publisher>"; empty: none
    // When set, planPublish hands the topic to this handler instead of applyRule, and the other
    // fields of the entry are left unused.
    PubPlan& (*special)(Planner& p, int index) = nullptr; // does all but the index test
};

// Shared by the rule entries so every motor, camera or charger index refusal of a family gives the
// same text.
const char* const kMotorRange = "motor number out of range";
const char* const kCameraRange = "camera number out of range";
const char* const kChargerRange = "charger number out of range";

// The documents read from a file, one topic each.
#define JSON_DOCUMENTS                                                                             \
    "smartdockingvis|mclayout|mcstatus|pathnetwork|pathnetwork_edited|localizationMode|smartlog|"  \
    "smartnavigationplan|smartlocations|smartlocations_edited|smartstations|"                      \
    "smartstations_edited|smartrobotinfo|smartmyrobotid|smartjoblist|mapDir|"                      \
    "kalmeno_charger_info|controllerinfo|fleetcom_response"

// In the order they are tried.
const Rule kRules[] = {
    // Switches, gyroscope and debugging
    {"gyroscope|gyroscope_ext", 0, nullptr, "Expected: %1 phi rate", "dd", "set_%1", false,
     "published %1 %2 %3", nullptr},
    {"set_shutdown|power_button|request_shutdown", 0, nullptr, "Expected: %1 0|1", "b", "set_%1",
     false, "published %1 %2", nullptr},
    {"start_hotswap", 0, nullptr, "", "", "", false, "", nullptr, startHotswap},
    {"start_motor_debug", 0, nullptr, "", "", "", false, "", nullptr, startMotorDebug},
    // Motors: the index is tested before the word count
    {"motor(\\d)_setpoint", 3, kMotorRange, "Expected: %1 speed", "f", "set_%1", false,
     "published set_%1 %2", nullptr},
    {"motor(\\d)_reset_position", 3, kMotorRange, "Expected: %1 newPosition", "i", "set_%1", false,
     "published set_%1 %2", nullptr},
    {"set_motor(\\d)_mode", 3, kMotorRange, "Expected: %1 mode", "s", "set_%1", false,
     "published %1 %2", nullptr},
    {"set_pid_parameters", 0, nullptr, "", "", "", false, "", nullptr, setPidParameters},
    {"motor_setpoints", 0, nullptr, "Expected: %1 m0 m1 m2", "fff", "set_%1", false,
     "published set_%1 %2 %3 %4", nullptr},
    {"omnidrive", 0, nullptr, "Expected: %1 vx vy omega", "fff", "set_%1", false,
     "published %1 %2 %3 %4", nullptr},
    // Bumpers and IO-board address
    {"emergency_bumper|set_emergency_bumper", 0, nullptr, "Expected: %1 0|1", "b", "set_%1", false,
     "published %1 %2", nullptr},
    {"qx42_ip4address|set_qx42_ip4address", 0, nullptr, "Expected: %1 address netmask", "aa",
     "set_%1", false, "published %1 %2 %3", nullptr},
    // Camera: index before count; a refused call ends without a message
    {"camera(\\d)_settings", 3, kCameraRange, "Expected: %1 width height format", "uus",
     "set_camera_settings", true, "published %1 %2 %3 %4", ""},
    {"set_camera(\\d)_settings", 3, kCameraRange, "Expected: %1 width height format", "uus",
     "set_set_camera_settings", true, "published %1 %2 %3 %4", ""},
    {"set_camera(\\d)_control", 3, kCameraRange, "Expected: %1 name value", "sc",
     "set_set_camera_control", true, "published %1 %2 %3", ""},
    // Drive and sensor inputs, power
    {"digital_input", 0, nullptr, "", "", "", false, "", nullptr, digitalInput},
    {"analog_input|distance_sensors", 0, nullptr, "", "", "", false, "", nullptr, sensorValues},
    {"bumper", 0, nullptr, "", "", "", false, "", nullptr, bumper},
    {"battery", 0, nullptr, "", "", "", false, "", nullptr, battery},
    {"charger(\\d)_info", 2, kChargerRange,
     "Expected: %1 time batteryVoltage chargingCurrent bat1temp bat2temp state_number "
     "stateString",
     "uffffis", "set_%1", false, "published %1 %2 %3 %4 %5 %6 %7 %8", ""},
    // Display, pose and log
    {"display_text", 0, nullptr, "", "", "", false, "", nullptr, displayText},
    {"odometry", 0, nullptr, "", "", "", false, "", nullptr, odometry},
    {"set_odometry", 0, nullptr, "Expected: %1 x[m] y[m] phi[deg]", "ddg", "set_%1", false,
     "published %1 %2 %3 %4", nullptr},
    {"pose", 0, nullptr, "", "", "", false, "", nullptr, pose},
    {"log", 0, nullptr, "Expected: %1 message level", "si", "set_%1", false, "published %1 %2 %3",
     nullptr},
    {"set_log_level", 0, nullptr, "Expected: %1 publisher level", "si", "set_%1", false,
     "published %1 %2 %3", nullptr},
    {"custom_message", 0, nullptr, "Expected: %1 id data", "ul", "set_%1", false,
     "published set_%1 %2 %3", nullptr},
    // Numbers outside the pattern's own range fall through to "Unkown topic"
    {"custom_message([0-3])", 3, nullptr, "Expected: %1 data", "l", "set_%1", false,
     "published set_%1 %2", nullptr},
    {"kinect([0-3])_set_tilt", 3, nullptr, "Expected: %1 degrees", "D", "set_kinect_set_tilt", true,
     "published set_%1 %2", "Error calling set_%1"},
    {"kinect([0-3])_set_led", 3, nullptr, "Expected: %1 state", "u", "set_kinect_set_led", true,
     "published set_%1 %2", "Error calling set_%1"},
    {"kinect([0-3])_set_video_format", 3, nullptr, "Expected: %1 format", "u",
     "set_kinect_set_video_format", true, "published set_%1 %2", "Error calling set_%1"},
    {"kinect([0-3])_set_depth_format", 3, nullptr, "Expected: %1 format", "u",
     "set_kinect_set_depth_format", true, "published set_%1 %2", "Error calling set_%1"},
    // Servo arm
    {"grappler_servos|grappler_readings", 0, nullptr, "", "", "", false, "", nullptr,
     grapplerGroups},
    {"grappler_set_positions", 0, nullptr, "", "", "", false, "", nullptr, grapplerSetPositions},
    {"grappler_set_position", 0, nullptr, "", "", "", false, "", nullptr, grapplerSetPosition},
    {"grappler_set_power", 0, nullptr, "Expected: %1 line power", "ip", "set_%1", false,
     "published %1 %2 %3", nullptr},
    {"grappler_toggle_torque", 0, nullptr, "Expected: %1", "", "set_%1", false, "published %1",
     nullptr},
    // Outputs and relays
    {"set_digital_output|set_relay", 0, nullptr, "", "", "", false, "", nullptr, indexedOutput},
    {"set_digital_output_array|set_relay_array", 0, nullptr, "", "", "", false, "", nullptr,
     outputArray},
    {"charger(\\d)_clear_error", 2, kChargerRange, "Expected: %1", "", "set_%1", false,
     "published %1", nullptr},
    {"gripper_state", 0, nullptr, "", "", "", false, "", nullptr, gripperState},
    // Maps and sensors
    {"map", 0, nullptr, "", "", "", false, "", nullptr, map},
    {"mapPlannerEdited", 0, nullptr, "", "", "", false, "", nullptr, mapPlannerEdited},
    {"sensors", 0, nullptr, "", "", "", false, "", nullptr, sensors},
    {"poseOnMap", 0, nullptr, "", "", "", false, "", nullptr, poseOnMap},
    {"scan0", 0, nullptr, "", "", "", false, "", nullptr, scan0},
    {"fleetcom_request", 0, nullptr, "Expected: %1 message", "s", "set_%1", false,
     "published set_%1 %2", nullptr},
    // JSON documents from files
    {JSON_DOCUMENTS, 0, nullptr, "Expected: %1 filename", "F", "set_%1", false, "published %1 %2",
     nullptr},
    {"mapDir_request|mapDir_response", 0, nullptr, "Expected: %1 jsonFile dataFile", "FS", "set_%1",
     false, "published %1 %2\ndata size:%3", nullptr},
};

#undef JSON_DOCUMENTS

// Failure texts that depart from the rules above.
const char* failureQuirk(const QString& topic) {
    // Only chargers 1 and 2 have their own failure text; charger0_clear_error gets the default
    // "Error calling" text.
    if (topic == QLatin1String("charger1_clear_error"))
        return "Error set_charger1_clear_error";
    if (topic == QLatin1String("charger2_clear_error"))
        return "Error set_charger2_clear_error";
    return nullptr;
}

// The common rule: count, one conversion per word, the call.
PubPlan& applyRule(Planner& p, const Rule& r, int index) {
    const QStringList topic = {p.topic};
    // The usage is set before anything else so a count mismatch or a failed conversion reports
    // this rule's text with the topic filled in.
    p.usage(fill(QLatin1String(r.usage), topic));
    // The rule's number of words is the length of kinds, so an empty kinds string demands no words
    // at all.
    const int n = int(qstrlen(r.kinds));
    if (p.count() != n)
        return p.failUsage();
    QVariantList args;
    QStringList shown = topic;
    // The index from the topic's name becomes the first value, before any word. Example:
    // "camera2_settings 640 480 MJPG" sends 2, 640, 480, "MJPG" to set_camera_settings.
    if (r.indexFirst)
        args << static_cast<unsigned>(index);
    for (int i = 0; i < n; ++i) {
        switch (r.kinds[i]) {
        case 'd': {
            const double v = p.toDouble(i);
            args << v;
            shown << real(v);
            break;
        }
        case 'f': {
            const float v = p.toFloat(i);
            args << v;
            shown << real(v);
            break;
        }
        case 'i': {
            const int v = p.toInt(i);
            args << v;
            shown << num(v);
            break;
        }
        case 'u': {
            const unsigned v = p.toUInt(i);
            args << v;
            shown << num(v);
            break;
        }
        case 'b': {
            const bool v = p.boolWord(i);
            args << v;
            shown << tf(v);
            break;
        }
        case 'p': {
            const bool v = p.boolNumber(i);
            args << v;
            shown << flag(v, "on", "off");
            break;
        }
        case 's':
            args << p.w(i);
            shown << p.w(i);
            break;
        case 'l':
            args << p.w(i).toLatin1();
            shown << p.w(i);
            break;
        case 'a': {
            // The address goes through QHostAddress, so what is sent and shown is its parsed form,
            // and a word that does not parse gives QHostAddress's text for a null address.
            const QString address = QHostAddress(p.w(i)).toString();
            args << address;
            shown << address;
            break;
        }
        case 'g': {
            const double degrees = p.toDouble(i);
            args << toRadians(degrees);
            shown << real(degrees);
            break;
        }
        case 'D': {
            const int v = p.toInt(i);
            args << static_cast<double>(v);
            shown << num(v);
            break;
        }
        case 'c': {
            const unsigned v = p.toUInt(i);
            // The value must fit an int as well as an unsigned. The flag is only ever set here,
            // never cleared, so an earlier range error is kept.
            p.outOfRange = p.outOfRange || v > unsigned(std::numeric_limits<int>::max());
            args << static_cast<int>(v);
            shown << p.w(i);
            break;
        }
        case 'F':
        case 'S': {
            QByteArray bytes;
            // A file that fails to load has already failed the plan, so the remaining words are
            // not converted.
            if (!p.load(p.w(i), &bytes))
                return p.plan;
            args << bytes;
            // 'F' shows the file contents as text, 'S' only its size in bytes.
            shown << (r.kinds[i] == 'F' ? bytesText(bytes) : num(bytes.size()));
            break;
        }
        }
    }
    const QString publisher = fill(QLatin1String(r.publisher), topic);
    // A quirk overrides the rule's failure text. A null failure falls back to "Error calling" plus
    // the publisher, while an empty one fills to an empty text. Example: kinect1_set_tilt fails
    // with "Error calling set_kinect1_set_tilt" although the publisher is set_kinect_set_tilt.
    const char* failure = failureQuirk(p.topic);
    if (!failure)
        failure = r.failure;
    return p.call(publisher, args, fill(QLatin1String(r.success), shown),
                  failure ? fill(QLatin1String(failure), topic)
                          : QStringLiteral("Error calling ") + publisher);
}

} // namespace

PubPlan planPublish(const QString& topic, const QStringList& words,
                    const JsonNameLookup& jsonName) {
    // The patterns are compiled once, on the first call, in the same order as kRules so that index
    // i of both names the same entry.
    static const std::vector<QRegularExpression> patterns = [] {
        std::vector<QRegularExpression> out;
        for (const Rule& r : kRules)
            out.emplace_back(QRegularExpression::anchoredPattern(QLatin1String(r.pattern)));
        return out;
    }();
    Planner p(topic, words);
    // Order matters: the first matching entry wins and no later one is tried, even if its handler
    // fails.
    for (size_t i = 0; i < patterns.size(); ++i) {
        const Rule& r = kRules[i];
        const QRegularExpressionMatch m = patterns[i].match(topic);
        if (!m.hasMatch())
            continue;
        // The captured group is one digit in every indexed pattern, so the index is 0 to 9; e.g.
        // "charger3_info" is refused here with the charger range message before its words are
        // counted.
        const int index = m.lastCapturedIndex() >= 1 ? m.captured(1).toInt() : 0;
        if (r.rangeMessage && index > r.maxIndex)
            return p.fail(QLatin1String(r.rangeMessage));
        return r.special ? r.special(p, index) : applyRule(p, r, index);
    }

    // Numbered JSON topics, by number or by a name of the library's table
    if (topic.startsWith(kJsonPrefix)) {
        jsonWithData(p, topic);
        return p.plan;
    }
    bool found = false;
    if (!topic.isEmpty() && jsonName) {
        // The lookup covers the same 64 numbers the prefix form accepts. If several numbers carry
        // the topic's name, each adds its own call until one of them fails the plan.
        for (int i = 0; i < 64 && p.plan.exitCode == 0; ++i) {
            if (jsonName(i) != topic)
                continue;
            found = true;
            jsonWithData(p, kJsonPrefix + num(i));
        }
    }
    if (found)
        return p.plan;
    // Reached for an empty topic, a missing lookup, or a name no rule or lookup entry matches.
    return p.fail(fill(QStringLiteral("Unkown topic %1"), {topic}));
}

} // namespace busprobe
