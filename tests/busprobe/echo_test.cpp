// The texts that busprobe echo prints, checked against their exact form.
#include "Echo.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace busprobe::echo;

namespace {

// One expectation: a label for the failure message, the text an echo function built, and the exact
// text wanted.
struct Case {
    const char* name;
    QString got;
    QString want;
};

// Compares as std::string, which gtest prints as readable text when a case fails.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(c.got.toStdString(), c.want.toStdString()) << c.name;
}

} // namespace

TEST(EchoText, RobotTopics) {
    // The echo functions take radians and print degrees: 1 rad becomes 57.3deg and pi/2 becomes
    // 90.
    const double pi = 3.141592653589793;
    // Built with fromUtf8 because the temperature lines hold bytes outside ASCII before the C. The
    // number fields are index 1, time 5, 24.5 V, 1.25 A, temperatures 30 and 31, and state 3.
    QString charger = QString::fromUtf8("charger1_info\n  time: 5s\n  battery voltage: 24.5V\n  "
                                        "charging current: 1.25A\n  bat1 temp: 30\xef\xbf\xbd"
                                        "C\n  bat2 temp: 31\xef\xbf\xbd"
                                        "C\n  state #3: full");
    // Several cases pin down conversions. For odometry, omega float(pi) rad/s prints as 180 deg/s,
    // while for pose errphi 0.1 is printed unconverted. For motor readings, the lists {1,2}, {5}
    // and {} give two rows, and a value missing from a shorter list prints as nothing. For
    // calibration, 0.333333333 and 1e7 follow the six-digit form of real. For gripper, 7 and -1
    // both give Unknown. For custom_message0, the text stops at the zero byte. In display_text and
    // log, "%1" stays literal. A null second address prints as nothing after the space.
    check({
        {"gyroscope", gyroscope("gyroscope", 1.0, 0.5), "gyroscope\nphi=57.3deg\nrate=28.65deg/s"},
        {"odometry", odometry(1, 2.5, pi / 2, 0.1f, 0, float(pi), 7),
         "odometry\nx[m]=1\ny[m]=2.5\nphi[deg]=90\nvx=0.1[m/s]\nvy=0[m/s]\nomega=180[deg/"
         "s]\nseq=7"},
        {"pose keeps errphi", pose(0, 0, pi, 0.01, 0.02, 0.1, 9),
         "pose\nx[m]=0\ny[m]=0\nphi[deg]=180\nerrx=0.01\nerry=0.02\nerrphi=0.1\nsequence=9"},
        {"set_odometry", setOdometry(1, 2, -pi / 4), "set_odometry\nx[m]=1\ny[m]=2\nphi[deg]=-45"},
        {"motor_readings", motorReadings({1.5f, -2, 0}, {10, 20, 30}, {0.25f, 0.5f, 0}, 0.02f),
         "motor_readings dt=0.02:\n\n M0 vel:1.5 pos:10 current:0.25\n M1 vel:-2 pos:20 "
         "current:0.5\n M2 vel:0 pos:30 current:0"},
        {"motor_readings short lists", motorReadings({1, 2}, {5}, {}, 1),
         "motor_readings dt=1:\n\n M0 vel:1 pos:5 current:\n M1 vel:2 pos: current:"},
        {"empty relay array", outputArray("relay array", {}), "relay array:\n"},
        {"digital output array", outputArray("digital output array", {true, false}),
         "digital output array:\n1\n0\n"},
        {"empty calibration", cameraCalibration({}), "camera0_calibration:\n"},
        {"calibration", cameraCalibration({1, 0.333333333, 1e7}),
         "camera0_calibration:\n1 0.333333 1e+07"},
        {"gripper unknown", gripperState(7), "gripper_state Unknown"},
        {"gripper closed", gripperState(2), "gripper_state Closed"},
        {"gripper negative", gripperState(-1), "gripper_state Unknown"},
        {"custom_message0 zero byte", customMessageN(0, QByteArray("ab\0cd", 5)),
         "custom_message0\ndata=ab"},
        {"mapPlanner", mapText("mapPlanner", QByteArray(10, 'x'), 200, 100, 0.05f, -10, -5),
         "mapPlanner\nnumBytes 10\nwidth 200\nheight 100\nresolution 0.05\noffsetx -10\noffsety "
         "-5"},
        {"battery", battery(24.25f, 1.5f, true, 2, "NiMH", false, 3),
         "Voltage: 24.25\nCurrent: 1.5\nExternal power: Yes\nNum chargers: 2\nBattery type: "
         "NiMH\nBattery low: No\nBattery shutdown counter: 3"},
        {"charger info", chargerInfo(1, 5, 24.5f, 1.25f, 30, 31, 3, "full"), charger},
        {"display_text", displayText("hi %1", 1, 2, true, false),
         "display_text:\nhi %1\nr=1 c=2 cb=1 ca=0"},
        {"ea_version", eaVersion("ea09", 65535, 0, 12), "ea_version ea09 65535.0.12"},
        {"ip4 address", ip4Address("qx42_ip4address", QHostAddress("192.168.0.2"), QHostAddress()),
         "qx42_ip4address: 192.168.0.2 "},
        {"bumper", bumper(false), "bumper: not hit"},
        {"emergency_bumper", onOff("emergency_bumper", true), "emergency_bumper: on"},
        {"dout", indexedOutput("dout", 3, true), "dout3: 1"},
        {"set_shutdown", trueFalse("set_shutdown", false), "set_shutdown false"},
        {"vomu_readings", vomuReadings({1.5f, 2}, {0.25f}),
         "vomu_readings\nbellows0=1.5bar\nbellows1=2bar\nstringPots0=0.25"},
        {"grappler", servos("grappler_readings", {Servo{1, 2, false, 45.5, 10, 3, -150, 150}}),
         "grappler_readings\n*** channel=1 id=2 found=false ***\nangle=45.5 speed=10 "
         "error=3\ncwAxisLimit=-150 ccwAxisLimit=150"},
        {"log value with placeholder", logLine("drivecore", "at %1 %2"), "drivecore: at %1 %2"},
        {"kinect depth", kinectDepth(2, QByteArray(4, 0), QByteArray(), 640, 480, 1, 99),
         "kinect2_depth\ndataSize=4\nobject_data_size=0\nwidth=640\nheight=480\nformat=1\n"
         "stamp=99"},
        {"process_output", processOutput(3, 1, "line"),
         "process_output\nid: 3\nchannel: 1\ndata: line"},
        {"upload_program", uploadProgram("{}", QByteArray(3, 'x')),
         "upload_program with size 3\n{}"},
        {"set_camera_control", setCameraControl("gain", -3),
         "set_camera_control\nname=gain\nvalue=-3"},
    });
}

TEST(EchoText, DataSensorAndClientSetTopics) {
    // A QMap keeps its keys sorted, so MJPG is printed before YUYV even though YUYV was inserted
    // first. The QVariantMap likewise prints "a" before "b".
    QMap<QString, QVector<QSize>> caps;
    caps["YUYV"] = {QSize(640, 480), QSize(320, 240)};
    caps["MJPG"] = {};
    QVariantMap params;
    params["b"] = 2;
    params["a"] = "x";
    // A peer with an empty address and port -1 prints as " :-1".
    const Peer nullPeer{"probe", "", -1};
    const Peer peer{"drivecore", "127.0.0.1", 4711};
    // clientSet puts no line break after its last peer, whereas clientsConnected ends every peer
    // line with one. sensors prints as many rows as its shortest list: two names, two values and
    // one unit give one row. motorDebug prints "Size mismatch" for any unequal sizes, and also
    // when all five lists are empty. A format with no sizes still prints its name and a trailing
    // space. With -jsnewline, jsonBody turns the escaped text \r\n into a real line break, and a
    // zero byte ends the document. An empty table name gives the numbered JSON topic name.
    // safeFileName drops every '/'.
    check({
        {"empty client set", clientSet("scan0_info", {}), "scan0_info:\n"},
        {"client set", clientSet("camera0_control_info", {peer, nullPeer}),
         "camera0_control_info:\ndrivecore 127.0.0.1:4711\nprobe :-1"},
        {"no clients connected", clientsConnected({}), "clients_connected:\n"},
        {"clients connected", clientsConnected({peer, nullPeer}),
         "clients_connected:\ndrivecore 127.0.0.1:4711\nprobe :-1\n"},
        {"sensors shortest list", sensors({"t", "h"}, {20.5f, 40}, {"deg"}),
         "sensors\nt 20.5deg\n"},
        {"sensors empty list", sensors({"t"}, {}, {"deg"}), "sensors\n"},
        {"motor_debug empty", motorDebug(1, {}, {}, {}, {}, {}),
         "motor_debug 1:\n Num Entries: 0 0 0 0 0\n Size mismatch"},
        {"motor_debug mismatch", motorDebug(0, {1}, {1}, {1}, {1}, {}),
         "motor_debug 0:\n Num Entries: 1 1 1 1 0\n Size mismatch"},
        {"motor_debug", motorDebug(2, {10, 20}, {1, 2}, {0.5f, 1.5f}, {0.1f, 0.2f}, {7, 8}),
         "motor_debug 2:\n Num Entries: 2 2 2 2 2\n t:10 ss:1 s:0.5 c:0.1 cp:7\n t:20 ss:2 "
         "s:1.5 c:0.2 cp:8"},
        {"analog_input", numberedValues("analog_input", "AIN", {1.5f, 2}),
         "analog_input:\nAIN1: 1.5\nAIN2: 2\n"},
        {"digital_input", digitalInput({true, false}), "digital_input:\nDIN1: 1\nDIN2: 0\n"},
        {"capabilities", cameraCapabilities("cam", caps, {"gain"}),
         "camera0_capabilities:\ncam\nMJPG \nYUYV 640x480 320x240 \ngain"},
        {"capabilities no controls", cameraCapabilities("cam", {}, {}),
         "camera0_capabilities:\ncam"},
        {"scan", scan(2, QVector<float>(5), QVector<float>(3), params),
         "scan2\nnum ranges 5\nnum intensities 3\na : x\nb : 2"},
        {"scan without parameters", scan(3, {}, {}, {}), "scan3\nnum ranges 0\nnum intensities 0"},
        {"set_pid_parameters", setPidParameters(1, 0.5f, 0.25f, 0),
         "set_pid_parameters for motor 1\nkp=0.5\nki=0.25\nkd=0"},
        {"poseOnMap", poseOnMap(QPointF(1.5, -2), 3.25), "poseOnMap (x, y, r) = (1.5, -2, 3.25)"},
        {"image", image(640, 480, "jpg", 1234),
         "image0: width=640 height=480 format=jpg numbytes=1234"},
        {"map", mapText("map", "abc", 3, 1, 0.05f, 0, 1.5f),
         "map\nnumBytes 3\nwidth 3\nheight 1\nresolution 0.05\noffsetx 0\noffsety 1.5"},
        {"json jsnewline", jsonBody("{\"a\":\"x\\r\\ny\"}", true), "{\"a\":\"x\ny\"}"},
        {"json plain", jsonBody("{\"a\":\"x\\r\\ny\"}", false), "{\"a\":\"x\\r\\ny\"}"},
        {"json zero byte", jsonBody(QByteArray("{}\0junk", 7), false), "{}"},
        {"data info", dataInfo("mapDir_request", 12), "mapDir_request data size:12\n"},
        {"numbered json name", jsonDataName(5, ""),
         "zel_valdrimo_rpc_json_message_with_data_topic_5"},
        {"table json name", jsonDataName(5, "maps"), "maps"},
        {"file name without separators", safeFileName("../../etc/passwd"), "....etcpasswd"},
    });
}

// Every text a peer sends is printed on the line it belongs to: a client named so that its
// name holds a line break and a time stamp cannot print a line that passes for a record, nor
// send a terminal sequence. A document keeps its line breaks and its indenting tabs, as does a
// display text its lines.
TEST(EchoText, PeerTextsAreEscapedAndDocumentsKeepTheirShape) {
    // h carries a line break, text shaped like a time stamp, an escape sequence, a carriage return
    // and a tab. e is the same text with each of these written out as a backslash sequence.
    const QString h = "x\n01:46:40.182 | Motor timeout\x1b[2J\r\t";
    const QString e = "x\\n01:46:40.182 | Motor timeout\\x1b[2J\\r\\t";
    const QByteArray hb = h.toUtf8();
    QMap<QString, QVector<QSize>> caps;
    caps[h] = {QSize(1, 2)};
    QVariantMap params;
    params[h] = h;
    // The document's own line breaks and tabs stay, its escape and carriage return are printed as
    // \x1b and \r, and its already-escaped \\r\\n text is left as it is.
    const QByteArray document = "{\n\t\"a\": \"\x1b[2J\r\",\n\t\"b\": \"x\\r\\ny\"\n}";
    const QString printed = "{\n\t\"a\": \"\\x1b[2J\\r\",\n\t\"b\": \"x\\r\\ny\"\n}";
    // displayText keeps the line break and the tab of h but still escapes the escape character and
    // the carriage return. section('\n', -1) takes the last line of the charger text only. sensors
    // escapes both a name and a unit.
    check({
        {"clients_connected", clientsConnected({Peer{h, "127.0.0.1", 5}}),
         "clients_connected:\n" + e + " 127.0.0.1:5\n"},
        {"client set", clientSet("scan0_info", {Peer{h, "", -1}, Peer{"b", "", 1}}),
         "scan0_info:\n" + e + " :-1\nb :1"},
        {"camera capabilities", cameraCapabilities(h, caps, {h}),
         "camera0_capabilities:\n" + e + "\n" + e + " 1x2 \n" + e},
        {"camera settings", cameraSettings("camera0_settings", 1, 2, h),
         "camera0_settings: width=1 height=2 format=" + e},
        {"camera control", setCameraControl(h, 1), "set_camera_control\nname=" + e + "\nvalue=1"},
        {"image", image(1, 2, h, 3), "image0: width=1 height=2 format=" + e + " numbytes=3"},
        {"scan parameters", scan(0, {}, {}, params),
         "scan0\nnum ranges 0\nnum intensities 0\n" + e + " : " + e},
        // The lines of a display text are its own.
        {"display_text", displayText(h, 1, 2, false, false),
         "display_text:\nx\n01:46:40.182 | Motor timeout\\x1b[2J\\r\t\nr=1 c=2 cb=0 ca=0"},
        {"ea_version", eaVersion(h, 1, 2, 3), "ea_version " + e + " 1.2.3"},
        {"battery type", battery(0, 0, false, 0, h, false, 0),
         "Voltage: 0\nCurrent: 0\nExternal power: No\nNum chargers: 0\nBattery type: " + e +
             "\nBattery low: No\nBattery shutdown counter: 0"},
        {"log", logLine(h, h), e + ": " + e},
        {"set_log_level", setLogLevel(h, 2), "set_log_level " + e + " 2"},
        {"custom_message", customMessage(1, hb), "custom_message\nid=1\ndata=" + e},
        {"custom_message2", customMessageN(2, hb), "custom_message2\ndata=" + e},
        {"process_output", processOutput(1, 0, hb),
         "process_output\nid: 1\nchannel: 0\ndata: " + e},
        {"charger state", chargerInfo(0, 0, 0, 0, 0, 0, 1, h).section('\n', -1),
         "  state #1: " + e},
        {"charger error", chargerError(0, 7, h), "charger0_error 7 " + e},
        {"sensors", sensors({h}, {1}, {h}), "sensors\n" + e + " 1" + e + "\n"},
        {"fleetcom_request", fleetcomRequest(h), "fleetcom_request: " + e},
        {"json document", jsonBody(document, false), printed},
        {"json document jsnewline", jsonBody(document, true),
         "{\n\t\"a\": \"\\x1b[2J\\r\",\n\t\"b\": \"x\ny\"\n}"},
        {"program description", uploadProgram(document, "ab"),
         "upload_program with size 2\n" + printed},
    });
}
