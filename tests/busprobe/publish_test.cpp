// Conversion of `busprobe pub` words into publisher calls, and the refusals.
#include "Publish.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace busprobe;

namespace {

// Splits a command line on single spaces and drops empty pieces, so "a  b" gives two words and ""
// gives none; a word can never hold a space, which is why the file tests call planPublish directly
// with word lists.
QStringList words(const char* line) {
    return QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Name lookup for tests that use no named JSON topics: whatever number it is asked about, it
// answers with an empty QString.
QString noName(int) {
    return QString();
}

// Lets each table case give topic and words as C string literals; names falls back to noName, so
// only a test that passes its own lookup can reach a JSON topic by name.
PubPlan plan(const char* topic, const char* line, const JsonNameLookup& names = noName) {
    return planPublish(QString::fromUtf8(topic), words(line), names);
}

// Expected radian arguments are built from it, as 90 * kPi / 180 for the odometry word "90", to
// match the degree-to-radian conversion that planPublish is expected to make.
const double kPi = 3.141592653589793;

// QVariant compares vectors of custom types by address only; compare their contents.
template <typename T> bool sameAs(const QVariant& a, const QVariant& b) {
    // True only when both sides convert to T and the converted values compare equal element by
    // element.
    return a.canConvert<T>() && b.canConvert<T>() && a.value<T>() == b.value<T>();
}

// Checks two argument lists: same length, then for each position the same exact userType, then
// either QVariant equality or content equality for the three vector types the publishers take.
bool same(const QVariantList& a, const QVariantList& b) {
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        // Checked before the value so that an argument of the wrong numeric type fails, for
        // example int 2 against an expected uint 2u, or a double 12.5 against the float 12.5f that
        // set_motor2_setpoint takes.
        if (a[i].userType() != b[i].userType())
            return false;
        if (!(a[i] == b[i] || sameAs<QVector<bool>>(a[i], b[i]) ||
              sameAs<QVector<float>>(a[i], b[i]) || sameAs<QVector<QString>>(a[i], b[i])))
            return false;
    }
    return true;
}

} // namespace

// Each frequency word maps to validity, single shot and interval. Zero, "once", a word that is not
// a number and a fraction give one single shot; a positive whole number n repeats every 1000 / n
// ms with the remainder dropped, so "3" gives 333 and "2000" gives 0; a negative or too large
// number is refused.
TEST(PubTiming, FrequencyWords) {
    // valid, single and interval are the expected PubTiming fields valid, singleShot and
    // intervalMs.
    struct Case {
        const char* word;
        bool valid, single;
        int interval;
    } cases[] = {
        {"0", true, true, 100},   {"once", true, true, 100},
        {"abc", true, true, 100}, {"2.5", true, true, 100},
        {"1", true, false, 1000}, {"3", true, false, 333},
        {"1000", true, false, 1}, {"2000", true, false, 0},
        {"-1", false, true, 100}, {"99999999999", false, true, 100},
    };
    for (const Case& c : cases) {
        const PubTiming t = pubTiming(c.word);
        EXPECT_EQ(t.valid, c.valid) << c.word;
        // For a refused word only validity is checked.
        if (!c.valid)
            continue;
        EXPECT_EQ(t.singleShot, c.single) << c.word;
        EXPECT_EQ(t.intervalMs, c.interval) << c.word;
    }
}

// Each case is one topic with its data words and must map to exactly one publisher call; the
// expected args carry the exact Qt types the publisher takes (uint, int, float, double, QString,
// QByteArray, vectors), and success is the report text the call carries.
TEST(PubPlan, ConvertsWordsIntoTypedArguments) {
    struct Case {
        const char* topic;
        const char* words;
        const char* publisher;
        QVariantList args;
        // An empty success text, as for start_hotswap and poseOnMap, means the call is expected to
        // carry no report.
        const char* success;
    };
    // Expected bits of the word "5" for set_digital_output_array: 5 is binary 101, read from the
    // lowest bit up into eight entries, so entries 0 and 2 are true. The set_relay_array case
    // reads "7" into only two entries.
    const QVector<bool> mask5 = {true, false, true, false, false, false, false, false};
    // The publisher name is "set_" plus the topic even when the topic already starts with set_
    // (set_shutdown gives set_set_shutdown), while numbered camera topics and the numbered
    // set_tilt and set_led topics lose their number, which moves into a leading uint argument
    // (set_camera2_settings gives set_set_camera_settings with 2u first). Words that fail to parse
    // mostly become zero or an empty string instead of a refusal, as "abc" for
    // motor1_reset_position and "bogus" for qx42_ip4address show.
    const std::vector<Case> cases = {
        {"gyroscope", "0.5 0.1", "set_gyroscope", {0.5, 0.1}, "published gyroscope 0.5 0.1"},
        {"set_shutdown", "no", "set_set_shutdown", {true}, "published set_shutdown true"},
        {"set_shutdown", "0", "set_set_shutdown", {false}, "published set_shutdown false"},
        {"power_button", "00", "set_power_button", {true}, "published power_button true"},
        {"start_motor_debug", "2", "start_motor_debug", {2}, "published start_motor_debug 2"},
        {"start_hotswap", "ignored words", "start_hotswap", {}, ""},
        {"motor2_setpoint",
         "12.5",
         "set_motor2_setpoint",
         {12.5f},
         "published set_motor2_setpoint 12.5"},
        {"motor1_reset_position",
         "abc",
         "set_motor1_reset_position",
         {0},
         "published set_motor1_reset_position 0"},
        {"set_motor3_mode", "pid", "set_set_motor3_mode", {"pid"}, "published set_motor3_mode pid"},
        {"set_pid_parameters",
         "1 0.5 0.1 0",
         "set_set_pid_parameters",
         {1u, 0.5f, 0.1f, 0.0f},
         "published set_pid_parameters 1 0.5 0.1 0"},
        {"qx42_ip4address",
         "10.0.0.2 bogus",
         "set_qx42_ip4address",
         {"10.0.0.2", ""},
         "published qx42_ip4address 10.0.0.2 "},
        {"set_camera2_settings",
         "640 480 YUYV",
         "set_set_camera_settings",
         {2u, 640u, 480u, "YUYV"},
         "published set_camera2_settings 640 480 YUYV"},
        {"set_camera0_control",
         "brightness 10",
         "set_set_camera_control",
         {0u, "brightness", 10},
         "published set_camera0_control brightness 10"},
        {"digital_input",
         "1 0 -1 5 0 0 0 1",
         "set_digital_input",
         {QVariant::fromValue(QVector<bool>{true, false, false, true, false, false, false, true})},
         "published set_digital_input 1 0 0 1 0 0 0 1"},
        {"bumper", "1", "set_bumper", {true}, "published set_bumper hit"},
        {"battery",
         "24.5 1.5 1 2 1 0 3",
         "set_battery",
         {24.5f, 1.5f, true, 2, "NiMH", false, 3},
         "published set_battery\nVoltage: 24.5\nCurrent: 1.5\nExternal power: yes\nNum chargers: "
         "2\nBattery type: NiMH\nBattery low: no\nBattery shutdown counter: 3"},
        {"charger1_info",
         "5 24 1.5 30 31 2 full",
         "set_charger1_info",
         {5u, 24.0f, 1.5f, 30.0f, 31.0f, 2, "full"},
         "published charger1_info 5 24 1.5 30 31 2 full"},
        {"display_text",
         "Hello\\nWorld",
         "set_display_text",
         {"Hello\nWorld", 0u, 0u, true, true},
         "published set_display_text\nHello\nWorld\nr=0 c=0 cb=1 ca=1"},
        {"display_text",
         "%1 2 3 0 -4",
         "set_display_text",
         {"%1", 2u, 3u, false, false},
         "published set_display_text\n%1\nr=2 c=3 cb=0 ca=0"},
        {"odometry",
         "1 2 90 0.1 0 0 7",
         "set_odometry",
         {1.0, 2.0, 90 * kPi / 180, 0.1f, 0.0f, 0.0f, 7u},
         "published odometry 1 2 90"},
        {"odometry",
         "1 2 90",
         "set_odometry",
         {1.0, 2.0, 90 * kPi / 180, 0.0f, 0.0f, 0.0f, 0u},
         "published odometry 1 2 90"},
        {"set_odometry",
         "1 2 90",
         "set_set_odometry",
         {1.0, 2.0, 1.5707963267948966},
         "published set_odometry 1 2 90"},
        {"pose",
         "1 2 180 0.1 0.2 0.3 7.9",
         "set_pose",
         {1.0, 2.0, kPi, 0.1, 0.2, 0.3, 7u},
         "published set_pose 1 2 180 0.1 0.2 0.3 7.9"},
        {"log", "hello 2", "set_log", {"hello", 2}, "published log hello 2"},
        {"custom_message",
         "7 data",
         "set_custom_message",
         {7u, QByteArray("data")},
         "published set_custom_message 7 data"},
        {"custom_message3",
         "x",
         "set_custom_message3",
         {QByteArray("x")},
         "published set_custom_message3 x"},
        {"kinect1_set_tilt",
         "15",
         "set_kinect_set_tilt",
         {1u, 15.0},
         "published set_kinect1_set_tilt 15"},
        {"kinect3_set_led", "2", "set_kinect_set_led", {3u, 2u}, "published set_kinect3_set_led 2"},
        {"grappler_set_power",
         "1 -1",
         "set_grappler_set_power",
         {1, false},
         "published grappler_set_power 1 off"},
        {"grappler_toggle_torque",
         "",
         "set_grappler_toggle_torque",
         {},
         "published grappler_toggle_torque"},
        {"set_digital_output",
         "3 -2",
         "set_set_digital_output",
         {3u, true},
         "published set_digital_output 3 1"},
        {"set_digital_output_array",
         "5",
         "set_set_digital_output_array",
         {QVariant::fromValue(mask5)},
         "published set_digital_output_array 5"},
        {"set_relay_array",
         "7",
         "set_set_relay_array",
         {QVariant::fromValue(QVector<bool>{true, true})},
         "published set_relay_array 7"},
        {"charger2_clear_error",
         "",
         "set_charger2_clear_error",
         {},
         "published charger2_clear_error"},
        {"gripper_state", "closed", "set_gripper_state", {2}, "published gripper_state closed"},
        {"sensors",
         "temp 20 deg hum 40 pct",
         "set_sensors",
         {QVariant::fromValue(QVector<QString>{"temp", "hum"}),
          QVariant::fromValue(QVector<float>{20, 40}),
          QVariant::fromValue(QVector<QString>{"deg", "pct"})},
         "published sensors\ntemp 20deg\nhum 40pct\n"},
        {"poseOnMap", "1 2 0.5", "set_poseOnMap", {QPointF(1, 2), 0.5}, ""},
        {"fleetcom_request",
         "go",
         "set_fleetcom_request",
         {"go"},
         "published set_fleetcom_request go"},
    };
    // The table also pins quirks per topic: for set_shutdown "no" publishes true and "0" false,
    // power_button takes "00" as true, display_text turns the two characters \n into a line break,
    // odometry with only three words fills velocities and sequence with zero, odometry and pose
    // send radians but report the typed degrees, and pose truncates the sequence word 7.9 to 7u
    // while its report keeps 7.9.
    for (const Case& c : cases) {
        // Every case uses noName, so none of these topics is resolved through the JSON name
        // lookup.
        const PubPlan p = plan(c.topic, c.words);
        // ASSERT stops the test at the first case that is refused, printing its refusal message;
        // later cases are then not run.
        ASSERT_EQ(p.exitCode, 0) << c.topic << " " << c.words << ": " << p.message.toStdString();
        ASSERT_EQ(p.calls.size(), 1) << c.topic;
        EXPECT_EQ(p.calls[0].publisher, c.publisher) << c.topic;
        // same() instead of == because QVariant compares the vector types by address and because
        // the argument types must match exactly.
        EXPECT_TRUE(same(p.calls[0].args, c.args)) << c.topic << " " << c.words;
        EXPECT_EQ(p.calls[0].success.toStdString(), c.success) << c.topic;
    }
}

// grappler_set_positions reads its words as angle and speed pairs, so "45.5 10 -20 5" makes two
// Servo entries; the second shows channel 0, id -1 and found true. The report puts a space after
// the topic and each pair on its own line.
TEST(PubPlan, ArmEntriesStartFoundWithIdMinusOne) {
    const PubPlan pos = plan("grappler_set_positions", "45.5 10 -20 5");
    ASSERT_EQ(pos.calls.size(), 1);
    // value<> gives an empty vector when args[0] holds another type, so the size check below also
    // catches a wrong argument type.
    const auto list = pos.calls[0].args[0].value<QVector<echo::Servo>>();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].angle, 45.5);
    EXPECT_EQ(list[1].speed, 5);
    EXPECT_EQ(list[1].channel, 0);
    EXPECT_EQ(list[1].id, -1);
    EXPECT_TRUE(list[1].found);
    EXPECT_EQ(pos.calls[0].success, "published grappler_set_positions \n45.5 10\n-20 5");

    // Whole numbers only: 45.5 is no integer word and gives 0.
    const PubPlan one = plan("grappler_set_position", "1 2 45.5 10");
    // grappler_set_position reads channel, id, angle and speed as whole numbers and goes out
    // through the plural publisher with a one-entry list.
    ASSERT_EQ(one.calls.size(), 1);
    EXPECT_EQ(one.calls[0].publisher, "set_grappler_set_positions");
    EXPECT_EQ(one.calls[0].failure, "Error calling set_grappler_set_positions");
    const auto single = one.calls[0].args[0].value<QVector<echo::Servo>>();
    ASSERT_EQ(single.size(), 1);
    EXPECT_EQ(single[0].angle, 0);
    EXPECT_EQ(single[0].speed, 10);
    EXPECT_EQ(single[0].id, 2);

    // grappler_servos reads channel, id and the two axis limits; the report shows angle, speed and
    // error as 0 and found as true.
    const PubPlan servos = plan("grappler_servos", "1 2 -150 150");
    ASSERT_EQ(servos.calls.size(), 1);
    EXPECT_EQ(servos.calls[0].success,
              "published grappler_servos\n*** channel=1 id=2 found=true ***\nangle=0 speed=0 "
              "error=0\ncwAxisLimit=-150 ccwAxisLimit=150");
}

// The first two arguments are generated ranges and intensities of 512 values each; the data words
// pair up as key and value into the third argument.
TEST(PubPlan, ScanSendsTestDataAndTheKeyValueWords) {
    const PubPlan p = plan("scan0", "a 1 b 2 c");
    ASSERT_EQ(p.calls.size(), 1);
    const auto ranges = p.calls[0].args[0].value<QVector<float>>();
    const auto intensities = p.calls[0].args[1].value<QVector<float>>();
    ASSERT_EQ(ranges.size(), 512);
    EXPECT_FLOAT_EQ(ranges.first(), 1.0f);
    // Ranges run from 1.0 at the first entry to 6.11 at the last.
    EXPECT_FLOAT_EQ(ranges.last(), 6.11f);
    // 99 ones are exactly the entries 301 to 399 checked below, so no other intensity is 1.0;
    // entry 300 is 0.
    EXPECT_EQ(std::count(intensities.begin(), intensities.end(), 1.0f), 99);
    EXPECT_EQ(intensities[300], 0.0f);
    EXPECT_EQ(intensities[301], 1.0f);
    EXPECT_EQ(intensities[399], 1.0f);
    const QVariantMap params = p.calls[0].args[2].toMap();
    // The trailing "c" has no value and is left out of the map.
    EXPECT_EQ(params, (QVariantMap{{"a", "1"}, {"b", "2"}}));
    // The report gives the range count and one "key : value" line per map entry.
    EXPECT_EQ(p.calls[0].success, "published scan0\nnum ranges 512\na : 1\nb : 2");
}

// A refusal sets exit code 1, plans no call and carries the message to print. A parsed number
// outside its allowed range gets "out of range" (motor 4, relay index 8 or -1, JSON topic 64),
// while a word that does not fit the field type gets the usage text (relay index 9999999999,
// output mask 4294967296, control value 3000000000), except JSON topic numbers, where even
// 4294967296 is out of range. A two-digit motor number and custom_message4 are not topics at all.
TEST(PubPlan, RefusalsPrintTheirMessage) {
    struct Case {
        const char* topic;
        const char* words;
        const char* message;
    } cases[] = {
        {"gyroscope", "1", "Expected: gyroscope phi rate"},
        {"start_motor_debug", "4", "Expected: start_motor_debug 0|1|2|3"},
        {"start_motor_debug", "-1", "Expected: start_motor_debug 0|1|2|3"},
        {"motor4_setpoint", "", "motor number out of range"},
        {"motor9_reset_position", "1", "motor number out of range"},
        {"motor1_setpoint", "", "Expected: motor1_setpoint speed"},
        {"set_pid_parameters", "4 1 1 1", "motor number out of range"},
        {"set_pid_parameters", "-1 1 1 1", "motor number out of range"},
        {"set_pid_parameters", "1 1 1", "Expected: set_pid_parameters motor kp ki kid"},
        {"camera7_settings", "1 2 x", "camera number out of range"},
        {"camera1_settings", "-640 480 x", "Expected: camera1_settings width height format"},
        {"set_camera0_control", "gain 3000000000", "Expected: set_camera0_control name value"},
        {"charger3_clear_error", "", "charger number out of range"},
        {"charger3_info", "", "charger number out of range"},
        {"charger1_clear_error", "x", "Expected: charger1_clear_error"},
        {"set_relay", "8 1", "index out of range"},
        {"set_relay", "-1 1", "index out of range"},
        {"set_relay", "9999999999 1", "Expected: set_relay index state"},
        {"set_digital_output_array", "4294967296", "Expected: set_digital_output_array data"},
        {"gripper_state", "Open", "Expected: gripper_state moving|open|closed"},
        {"display_text", "", "Expected: display_text text row col clear_before clear_after"},
        {"display_text", "a 1 2 3 4 5",
         "Expected: display_text text row col clear_before "
         "clear_after"},
        {"odometry", "1 2 90 0.1",
         "Expected: odometry x[m] y[m] phi[deg] [vx[m/s] vy[m/s] "
         "omega[rad/s] [seq]]"},
        {"odometry", "1 2 90 0 0 0 -7",
         "Expected: odometry x[m] y[m] phi[deg] [vx[m/s] vy[m/s] "
         "omega[rad/s] [seq]]"},
        {"pose", "0 0 0 0 0 0 -1", "Expected: pose x[m] y[m] phi[deg] errx erry errphi sequence"},
        {"pose", "0 0 0 0 0 0 1e10",
         "Expected: pose x[m] y[m] phi[deg] errx erry errphi "
         "sequence"},
        {"pose", "0 0 0 0 0 0 nan", "Expected: pose x[m] y[m] phi[deg] errx erry errphi sequence"},
        {"log", "x 99999999999", "Expected: log message level"},
        {"sensors", "temp 20 deg hum",
         "Expected: sensors name0 value0 unit0 [name1 value1 unit1 "
         "[...]]"},
        {"grappler_set_positions", "1",
         "Expected: grappler_set_positions angle1 speed1 [angle2 "
         "speed2 [angle3 speed3 [...]]]"},
        {"grappler_toggle_torque", "x", "Expected: grappler_toggle_torque"},
        {"map", "missing.png 10 10 0.05 0 0", "Error loading missing.png"},
        {"smartlog", "", "Expected: smartlog filename"},
        {"mapDir_request", "a.json", "Expected: mapDir_request jsonFile dataFile"},
        {"json_message_with_data_topic_64", "f.json", "Topic number 64 out of range"},
        {"json_message_with_data_topic_-1", "f.json", "Topic number -1 out of range"},
        {"json_message_with_data_topic_4294967296", "f.json",
         "Topic number 4294967296 out of range"},
        {"json_message_with_data_topic_1", "",
         "Expected: json_message_with_data_topic_1 jsonFile "
         "[dataFile]"},
        {"json_message_with_data_topic_1", "nofile.json", "Error loading nofile.json"},
        {"custom_message4", "x", "Unkown topic custom_message4"},
        {"kinect4_set_led", "1", "Unkown topic kinect4_set_led"},
        {"motor12_setpoint", "1", "Unkown topic motor12_setpoint"},
        {"foo", "", "Unkown topic foo"},
        {"", "", "Unkown topic "},
    };
    // EXPECT rather than ASSERT, so every refused case is reported in one run.
    for (const Case& c : cases) {
        const PubPlan p = plan(c.topic, c.words);
        EXPECT_EQ(p.exitCode, 1) << c.topic << " " << c.words;
        // A refusal must come with an empty call list, so nothing is published for it.
        EXPECT_TRUE(p.calls.isEmpty()) << c.topic << " " << c.words;
        EXPECT_EQ(p.message.toStdString(), c.message) << c.topic << " " << c.words;
    }
}

// Failure text is normally "Error calling " plus the publisher name; these cases pin the topics
// that differ: charger1_clear_error drops "calling" while charger0_clear_error keeps it, and
// camera0_settings and charger0_info carry no failure text.
TEST(PubPlan, FailureTextsThatDepartFromTheRule) {
    EXPECT_EQ(plan("charger1_clear_error", "").calls[0].failure, "Error set_charger1_clear_error");
    EXPECT_EQ(plan("charger0_clear_error", "").calls[0].failure,
              "Error calling set_charger0_clear_error");
    EXPECT_EQ(plan("camera0_settings", "1 2 x").calls[0].failure, "");
    EXPECT_EQ(plan("charger0_info", "1 2 3 4 5 6 x").calls[0].failure, "");
    EXPECT_EQ(plan("kinect2_set_depth_format", "1").calls[0].failure,
              "Error calling set_kinect2_set_depth_format");
    EXPECT_EQ(plan("omnidrive", "1 2 3").calls[0].failure, "Error calling set_omnidrive");
}

// Topics that name files read them whole while planning: the file bytes go into the arguments and
// the report quotes the JSON text.
TEST(PubPlan, FileTopicsReadTheirFiles) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Writes the bytes and returns the full path; EXPECT is used inside the lambda because gtest's
    // ASSERT macros need a function returning void.
    auto write = [&](const char* name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return dir.filePath(name);
    };
    // The explicit length 12 keeps the embedded NUL and "tail" in the file; built from the literal
    // alone the array would end at the NUL.
    const QString json = write("a.json", QByteArray("{\"k\":1}\0tail", 12));
    const QString data = write("a.data", QByteArray(5, 'd'));
    const QString png = write("m.png", QByteArray(7, 'p'));

    // Called directly with a word list, because words() would break a temporary path that contains
    // a space.
    const PubPlan doc = planPublish("smartlog", {json}, noName);
    ASSERT_EQ(doc.calls.size(), 1);
    EXPECT_EQ(doc.calls[0].publisher, "set_smartlog");
    // All 12 bytes, NUL and tail included, go into the argument.
    EXPECT_EQ(doc.calls[0].args[0].toByteArray().size(), 12);
    // The report quotes the JSON only up to the NUL, the seven characters {"k":1}.
    EXPECT_EQ(doc.calls[0].success, "published smartlog {\"k\":1}");
    EXPECT_EQ(doc.calls[0].failure, "Error calling set_smartlog");

    const PubPlan dir2 = planPublish("mapDir_response", {json, data}, noName);
    ASSERT_EQ(dir2.calls.size(), 1);
    // A second file makes the report add its byte count, 5 here.
    EXPECT_EQ(dir2.calls[0].success, "published mapDir_response {\"k\":1}\ndata size:5");

    // map reads a PNG file, then width, height, resolution, offsetx and offsety. Width "10.9"
    // becomes 10 and height "-3.5" becomes -3, cut toward zero, and "abc" becomes 0; the report
    // starts with the PNG byte count 7 and then repeats the typed words, except "abc", shown as 0.
    const PubPlan map = planPublish("map", {png, "10.9", "-3.5", "0.05", "-10", "abc"}, noName);
    ASSERT_EQ(map.calls.size(), 1);
    EXPECT_EQ(map.calls[0].args, (QVariantList{QByteArray(7, 'p'), 10, -3, 0.05f, -10.0f, 0.0f}));
    EXPECT_EQ(map.calls[0].success, "published map 7 10.9 -3.5 0.05 -10 0");
    // A width of 1e30 is refused with exit code 1.
    EXPECT_EQ(planPublish("map", {png, "1e30", "1", "1", "1", "1"}, noName).exitCode, 1);

    const PubPlan edited = planPublish("mapPlannerEdited", {png}, noName);
    ASSERT_EQ(edited.calls.size(), 1);
    // Without the numeric words every number is zero.
    EXPECT_EQ(edited.calls[0].args, (QVariantList{QByteArray(7, 'p'), 0, 0, 0.0f, 0.0f, 0.0f}));

    // Numbered JSON topics: by number (a word that is no number is 0) or by the table's name,
    // once for every number that carries the name.
    const PubPlan byNumber = planPublish("json_message_with_data_topic_x", {json}, noName);
    // The topic number "x" is not a number and becomes 0; without a data file the third argument
    // is an empty QByteArray.
    ASSERT_EQ(byNumber.calls.size(), 1);
    EXPECT_EQ(byNumber.calls[0].args,
              (QVariantList{0, QByteArray("{\"k\":1}\0tail", 12), QByteArray()}));
    // Numbers 3 and 40 carry the name "maps", so the topic "maps" plans one call for each, 3
    // first.
    auto names = [](int i) { return i == 3 || i == 40 ? QString("maps") : QString(); };
    const PubPlan byName = planPublish("maps", {json, data}, names);
    ASSERT_EQ(byName.calls.size(), 2);
    EXPECT_EQ(byName.calls[0].args[0], 3);
    EXPECT_EQ(byName.calls[1].args[0], 40);
    EXPECT_EQ(byName.calls[1].success, "published maps {\"k\":1}\ndata size:5");
    // For a topic reached by name, the failure text ends with the topic number.
    EXPECT_EQ(byName.calls[1].failure, "Error calling set_json_message_with_data 40");
}
