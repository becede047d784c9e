// Every topic through the real bus server: one busprobe publishes it, another echoes it. Where
// busprobe cannot publish a topic, the test client sends it. Both texts are compared whole, so
// a topic that reaches the wrong format, channel or argument order shows here.
#include "qtkit.h"
#include "testkit.h"

#include "zel/valdrimo/rpc/Client.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <regex>

using namespace std::chrono_literals;
using Bus = zel::valdrimo::rpc::Client;
using zel::valdrimo::rpc::GrapplerServoInfo;

namespace {

using testkit::spinUntil;

// One topic of the round trip: either busprobe pub publishes it or send has the test client send
// it; busprobe echo must print echoOut, and each publication report must equal pubOut.
struct Row {
    std::vector<std::string> pub; // topic and data words of `busprobe pub`; empty: `send` sends
    std::string echo;             // the topic `busprobe echo` prints
    std::string pubOut;           // the report of one publication
    std::string echoOut;          // the echoed text; a regex when `pattern`
    // Called on the test client every 50 ms while the row's echo runs; empty for rows that
    // busprobe publishes.
    std::function<void(Bus&)> send = {};
    // When set, echoOut is matched as a regex against the whole output instead of compared as
    // text.
    bool pattern = false;
};

// An echo that prints nothing for the topic: the run ends by its time limit with a line break.
const std::string kSilent = "\n";

// The peer's own entry in a client set.
const std::string kPeer = "roundtrip 127\\.0\\.0\\.1:[0-9]+\n";

// Builds every row. The structs prepared first are captured by value in the send lambdas, so they
// live as long as the rows.
std::vector<Row> rows() {
    // found is never set here; the echo expected for grappler_store_positions shows found=false.
    GrapplerServoInfo servo;
    servo.channel = 2;
    servo.id = 5;
    servo.angle = 12.5f;
    servo.speed = 3;
    servo.error = 4;
    servo.cwAxisLimit = -90;
    servo.ccwAxisLimit = 90;
    // Sent whole through set_process_status; the echo prints each field on its own line.
    zel::valdrimo::rpc::ProcessStatus status;
    status.id = 1;
    status.state = 2;
    status.error_code = 3;
    status.exit_code = 4;
    status.exit_status = 5;
    zel::valdrimo::rpc::ProcessOutput output;
    output.id = 6;
    output.channel = 1;
    output.data = "out";
    // The sizes print in the order they are listed here.
    QMap<QString, QVector<QSize>> caps;
    caps["YUYV"] = {QSize(640, 480), QSize(320, 240)};
    // The echo often differs from the report: gyroscope radians 0.5 echo as 28.65deg, booleans
    // report true and echo on or Yes, odometry reports only x, y and phi but echoes every field,
    // and set_camera0_control echoes as set_camera_control. kSilent rows expect busprobe echo to
    // print nothing for that topic, as for camera2_settings while camera0_settings prints;
    // doc.json is quoted only up to its NUL.
    return {
        {{"gyroscope", "0.5", "0.25"},
         "gyroscope",
         "published gyroscope 0.5 0.25\n",
         "gyroscope\nphi=28.65deg\nrate=14.325deg/s\n"},
        {{"gyroscope_ext", "1.5", "-0.25"},
         "gyroscope_ext",
         "published gyroscope_ext 1.5 -0.25\n",
         "gyroscope_ext\nphi=85.95deg\nrate=-14.325deg/s\n"},
        {{"set_shutdown", "1"},
         "set_shutdown",
         "published set_shutdown true\n",
         "set_shutdown true\n"},
        {{"power_button", "0"},
         "power_button",
         "published power_button false\n",
         "power_button false\n"},
        {{"request_shutdown", "1"},
         "request_shutdown",
         "published request_shutdown true\n",
         "request_shutdown true\n"},
        {{"start_hotswap"}, "start_hotswap", "", kSilent},
        {{"start_motor_debug", "3"},
         "start_motor_debug",
         "published start_motor_debug 3\n",
         "start_motor_debug 3\n"},
        {{"motor0_setpoint", "1.5"},
         "motor0_setpoint",
         "published set_motor0_setpoint 1.5\n",
         "motor0_setpoint 1.5[rpm]\n"},
        {{"motor3_setpoint", "-2"},
         "motor3_setpoint",
         "published set_motor3_setpoint -2\n",
         "motor3_setpoint -2[rpm]\n"},
        {{"motor1_reset_position", "42"},
         "motor1_reset_position",
         "published set_motor1_reset_position 42\n",
         "motor1_reset_position 42\n"},
        {{"set_motor2_mode", "pid"}, "set_motor2_mode", "published set_motor2_mode pid\n", kSilent},
        {{"set_pid_parameters", "2", "0.5", "0.25", "0.125"},
         "set_pid_parameters",
         "published set_pid_parameters 2 0.5 0.25 0.125\n",
         "set_pid_parameters for motor 2\nkp=0.5\nki=0.25\nkd=0.125\n"},
        {{"motor_setpoints", "1", "2", "3"},
         "motor_setpoints",
         "published set_motor_setpoints 1 2 3\n",
         "motor_setpoints\nm0=1[rpm]\nm1=2[rpm]\nm2=3[rpm]\n"},
        {{"omnidrive", "0.1", "0.2", "0.3"},
         "omnidrive",
         "published omnidrive 0.1 0.2 0.3\n",
         "omnidrive\nvx=0.1\nvy=0.2\nomega=0.3\n"},
        {{"emergency_bumper", "1"},
         "emergency_bumper",
         "published emergency_bumper true\n",
         "emergency_bumper: on\n"},
        {{"set_emergency_bumper", "0"},
         "set_emergency_bumper",
         "published set_emergency_bumper false\n",
         "set_emergency_bumper: off\n"},
        {{"qx42_ip4address", "10.1.2.3", "255.255.0.0"},
         "qx42_ip4address",
         "published qx42_ip4address 10.1.2.3 255.255.0.0\n",
         "qx42_ip4address: 10.1.2.3 255.255.0.0\n"},
        {{"set_qx42_ip4address", "10.1.2.4", "255.0.0.0"},
         "set_qx42_ip4address",
         "published set_qx42_ip4address 10.1.2.4 255.0.0.0\n",
         "set_qx42_ip4address: 10.1.2.4 255.0.0.0\n"},
        {{"camera0_settings", "640", "480", "YUYV"},
         "camera0_settings",
         "published camera0_settings 640 480 YUYV\n",
         "camera0_settings: width=640 height=480 format=YUYV\n"},
        {{"camera2_settings", "640", "480", "YUYV"},
         "camera2_settings",
         "published camera2_settings 640 480 YUYV\n",
         kSilent},
        {{"set_camera0_settings", "320", "240", "MJPG"},
         "set_camera0_settings",
         "published set_camera0_settings 320 240 MJPG\n",
         "set_camera0_settings: width=320 height=240 format=MJPG\n"},
        {{"set_camera1_settings", "320", "240", "MJPG"},
         "set_camera1_settings",
         "published set_camera1_settings 320 240 MJPG\n",
         kSilent},
        {{"set_camera0_control", "gain", "7"},
         "set_camera0_control",
         "published set_camera0_control gain 7\n",
         "set_camera_control\nname=gain\nvalue=7\n"},
        {{"set_camera3_control", "gain", "7"},
         "set_camera3_control",
         "published set_camera3_control gain 7\n",
         kSilent},
        {{"digital_input", "1", "0", "1", "1", "0", "0", "1", "0"},
         "digital_input",
         "published set_digital_input 1 0 1 1 0 0 1 0\n",
         "digital_input:\nDIN1: 1\nDIN2: 0\nDIN3: 1\nDIN4: 1\nDIN5: 0\nDIN6: 0\nDIN7: 1\nDIN8: "
         "0\n\n"},
        {{"analog_input", "1", "2", "3", "4", "5", "6", "7", "8.5"},
         "analog_input",
         "published set_analog_input 1 2 3 4 5 6 7 8.5\n",
         "analog_input:\nAIN1: 1\nAIN2: 2\nAIN3: 3\nAIN4: 4\nAIN5: 5\nAIN6: 6\nAIN7: 7\nAIN8: "
         "8.5\n\n"},
        {{"distance_sensors", "9", "8", "7", "6", "5", "4", "3", "2", "1"},
         "distance_sensors",
         "published set_distance_sensors 9 8 7 6 5 4 3 2 1\n",
         "distance_sensors:\nIR1: 9\nIR2: 8\nIR3: 7\nIR4: 6\nIR5: 5\nIR6: 4\nIR7: 3\nIR8: 2\nIR9: "
         "1\n\n"},
        {{"bumper", "1"}, "bumper", "published set_bumper hit\n", "bumper: hit\n"},
        {{"battery", "24.5", "1.5", "1", "2", "1", "0", "3"},
         "battery",
         "published set_battery\nVoltage: 24.5\nCurrent: 1.5\nExternal power: yes\nNum chargers: "
         "2\nBattery type: NiMH\nBattery low: no\nBattery shutdown counter: 3\n",
         "Voltage: 24.5\nCurrent: 1.5\nExternal power: Yes\nNum chargers: 2\nBattery type: "
         "NiMH\nBattery low: No\nBattery shutdown counter: 3\n"},
        {{"charger0_info", "5", "24", "1.5", "30", "31", "2", "full"},
         "charger0_info",
         "published charger0_info 5 24 1.5 30 31 2 full\n",
         "charger0_info\n  time: 5s\n  battery voltage: 24V\n  charging current: 1.5A\n  bat1 "
         "temp: 30?C\n  bat2 temp: 31?C\n  state #2: full\n"},
        {{"charger2_info", "6", "25", "2.5", "32", "33", "4", "empty"},
         "charger2_info",
         "published charger2_info 6 25 2.5 32 33 4 empty\n",
         "charger2_info\n  time: 6s\n  battery voltage: 25V\n  charging current: 2.5A\n  bat1 "
         "temp: 32?C\n  bat2 temp: 33?C\n  state #4: empty\n"},
        {{"charger1_clear_error"},
         "charger1_clear_error",
         "published charger1_clear_error\n",
         "charger1_clear_error\n"},
        {{"display_text", "a\\nb", "1", "2", "0", "1"},
         "display_text",
         "published set_display_text\na\nb\nr=1 c=2 cb=0 ca=1\n",
         "display_text:\na\nb\nr=1 c=2 cb=0 ca=1\n"},
        {{"odometry", "1", "2", "90", "0.1", "0.2", "0.3", "7"},
         "odometry",
         "published odometry 1 2 90\n",
         "odometry\nx[m]=1\ny[m]=2\nphi[deg]=90\nvx=0.1[m/s]\nvy=0.2[m/s]\nomega=17.1887[deg/"
         "s]\nseq=7\n"},
        {{"set_odometry", "1", "2", "90"},
         "set_odometry",
         "published set_odometry 1 2 90\n",
         "set_odometry\nx[m]=1\ny[m]=2\nphi[deg]=90\n"},
        {{"pose", "1", "2", "180", "0.1", "0.2", "0.3", "9"},
         "pose",
         "published set_pose 1 2 180 0.1 0.2 0.3 9\n",
         "pose\nx[m]=1\ny[m]=2\nphi[deg]=180\nerrx=0.1\nerry=0.2\nerrphi=0.3\nsequence=9\n"},
        {{"log", "hello", "2"}, "log", "published log hello 2\n", "busprobe: hello\n"},
        {{"set_log_level", "drivecore", "3"},
         "set_log_level",
         "published set_log_level drivecore 3\n",
         "set_log_level drivecore 3\n"},
        {{"custom_message", "7", "hi"},
         "custom_message",
         "published set_custom_message 7 hi\n",
         "custom_message\nid=7\ndata=hi\n"},
        {{"custom_message2", "there"},
         "custom_message2",
         "published set_custom_message2 there\n",
         "custom_message2\ndata=there\n"},
        {{"kinect1_set_tilt", "15"},
         "kinect1_set_tilt",
         "published set_kinect1_set_tilt 15\n",
         kSilent},
        {{"kinect0_set_led", "2"}, "kinect0_set_led", "published set_kinect0_set_led 2\n", kSilent},
        {{"kinect2_set_video_format", "3"},
         "kinect2_set_video_format",
         "published set_kinect2_set_video_format 3\n",
         kSilent},
        {{"kinect3_set_depth_format", "4"},
         "kinect3_set_depth_format",
         "published set_kinect3_set_depth_format 4\n",
         kSilent},
        {{"grappler_servos", "1", "2", "-90", "90"},
         "grappler_servos",
         "published grappler_servos\n*** channel=1 id=2 found=true ***\nangle=0 speed=0 "
         "error=0\ncwAxisLimit=-90 ccwAxisLimit=90\n",
         "grappler_servos\n*** channel=1 id=2 found=true ***\nangle=0 speed=0 "
         "error=0\ncwAxisLimit=-90 ccwAxisLimit=90\n"},
        {{"grappler_readings", "1", "2", "45.5", "10", "3", "4", "5", "6"},
         "grappler_readings",
         "published set_grappler_readings\n*** channel=1 id=2 found=true ***\nangle=45.5 speed=10 "
         "error=0\ncwAxisLimit=0 ccwAxisLimit=0\n*** channel=3 id=4 found=true ***\nangle=5 "
         "speed=6 error=0\ncwAxisLimit=0 ccwAxisLimit=0\n",
         "grappler_readings\n*** channel=1 id=2 found=true ***\nangle=45.5 speed=10 "
         "error=0\ncwAxisLimit=0 ccwAxisLimit=0\n*** channel=3 id=4 found=true ***\nangle=5 "
         "speed=6 error=0\ncwAxisLimit=0 ccwAxisLimit=0\n"},
        {{"grappler_set_positions", "45.5", "10"},
         "grappler_set_positions",
         "published grappler_set_positions \n45.5 10\n",
         "grappler_set_positions\n*** channel=0 id=-1 found=true ***\nangle=45.5 speed=10 "
         "error=0\ncwAxisLimit=0 ccwAxisLimit=0\n"},
        {{"grappler_set_position", "1", "2", "30", "10"},
         "grappler_set_positions",
         "published grappler_set_position 1 2 30 10\n",
         "grappler_set_positions\n*** channel=1 id=2 found=true ***\nangle=30 speed=10 "
         "error=0\ncwAxisLimit=0 ccwAxisLimit=0\n"},
        {{"grappler_set_power", "3", "1"},
         "grappler_set_power",
         "published grappler_set_power 3 on\n",
         "grappler_set_power: line=3 power=true\n"},
        {{"grappler_toggle_torque"},
         "grappler_toggle_torque",
         "published grappler_toggle_torque\n",
         "grappler_toggle_torque\n"},
        {{"set_digital_output", "5", "1"},
         "set_digital_output",
         "published set_digital_output 5 1\n",
         "dout5: 1\n"},
        {{"set_digital_output_array", "5"},
         "set_digital_output_array",
         "published set_digital_output_array 5\n",
         "digital output array:\n1\n0\n1\n0\n0\n0\n0\n0\n\n"},
        {{"set_relay", "1", "0"}, "set_relay", "published set_relay 1 0\n", "relay1: 0\n"},
        {{"set_relay_array", "2"},
         "set_relay_array",
         "published set_relay_array 2\n",
         "relay array:\n0\n1\n\n"},
        {{"gripper_state", "closed"},
         "gripper_state",
         "published gripper_state closed\n",
         "gripper_state Closed\n"},
        {{"map", "map.png", "10", "20", "0.05", "1", "2"},
         "map",
         "published map 7 10 20 0.05 1 2\n",
         "map\nnumBytes 7\nwidth 10\nheight 20\nresolution 0.05\noffsetx 1\noffsety 2\n"},
        {{"mapPlannerEdited", "map.png"},
         "mapPlannerEdited",
         "published mapPlannerEdited 7\n",
         "mapPlannerEdited\nnumBytes 7\nwidth 0\nheight 0\nresolution 0\noffsetx 0\noffsety 0\n"},
        {{"sensors", "temp", "20", "deg", "hum", "40", "pct"},
         "sensors",
         "published sensors\ntemp 20deg\nhum 40pct\n\n",
         "sensors\ntemp 20deg\nhum 40pct\n\n"},
        {{"poseOnMap", "1", "2", "0.5"}, "poseOnMap", "", "poseOnMap (x, y, r) = (1, 2, 0.5)\n"},
        {{"scan0", "frame", "laser", "seq", "4"},
         "scan0",
         "published scan0\nnum ranges 512\nframe : laser\nseq : 4\n",
         "scan0\nnum ranges 512\nnum intensities 512\nframe : laser\nseq : 4\n"},
        {{"fleetcom_request", "go"},
         "fleetcom_request",
         "published set_fleetcom_request go\n",
         "fleetcom_request: go\n"},
        {{"smartdockingvis", "doc.json"},
         "smartdockingvis",
         "published smartdockingvis {\"k\":[1,2]}\n",
         "smartdockingvis\n{\"k\":[1,2]}\n"},
        {{"mclayout", "doc.json"},
         "mclayout",
         "published mclayout {\"k\":[1,2]}\n",
         "mclayout\n{\"k\":[1,2]}\n"},
        {{"mcstatus", "doc.json"},
         "mcstatus",
         "published mcstatus {\"k\":[1,2]}\n",
         "mcstatus\n{\"k\":[1,2]}\n"},
        {{"pathnetwork", "doc.json"},
         "pathnetwork",
         "published pathnetwork {\"k\":[1,2]}\n",
         "pathnetwork\n{\"k\":[1,2]}\n"},
        {{"pathnetwork_edited", "doc.json"},
         "pathnetwork_edited",
         "published pathnetwork_edited {\"k\":[1,2]}\n",
         "pathnetwork_edited\n{\"k\":[1,2]}\n"},
        {{"localizationMode", "doc.json"},
         "localizationMode",
         "published localizationMode {\"k\":[1,2]}\n",
         "localizationMode\n{\"k\":[1,2]}\n"},
        {{"smartlog", "doc.json"},
         "smartlog",
         "published smartlog {\"k\":[1,2]}\n",
         "smartlog\n{\"k\":[1,2]}\n"},
        {{"smartnavigationplan", "doc.json"},
         "smartnavigationplan",
         "published smartnavigationplan {\"k\":[1,2]}\n",
         "smartnavigationplan\n{\"k\":[1,2]}\n"},
        {{"smartlocations", "doc.json"},
         "smartlocations",
         "published smartlocations {\"k\":[1,2]}\n",
         "smartlocations\n{\"k\":[1,2]}\n"},
        {{"smartlocations_edited", "doc.json"},
         "smartlocations_edited",
         "published smartlocations_edited {\"k\":[1,2]}\n",
         "smartlocations_edited\n{\"k\":[1,2]}\n"},
        {{"smartstations", "doc.json"},
         "smartstations",
         "published smartstations {\"k\":[1,2]}\n",
         "smartstations\n{\"k\":[1,2]}\n"},
        {{"smartstations_edited", "doc.json"},
         "smartstations_edited",
         "published smartstations_edited {\"k\":[1,2]}\n",
         "smartstations_edited\n{\"k\":[1,2]}\n"},
        {{"smartrobotinfo", "doc.json"},
         "smartrobotinfo",
         "published smartrobotinfo {\"k\":[1,2]}\n",
         "smartrobotinfo\n{\"k\":[1,2]}\n"},
        {{"smartmyrobotid", "doc.json"},
         "smartmyrobotid",
         "published smartmyrobotid {\"k\":[1,2]}\n",
         "smartmyrobotid\n{\"k\":[1,2]}\n"},
        {{"smartjoblist", "doc.json"},
         "smartjoblist",
         "published smartjoblist {\"k\":[1,2]}\n",
         "smartjoblist\n{\"k\":[1,2]}\n"},
        {{"mapDir", "doc.json"},
         "mapDir",
         "published mapDir {\"k\":[1,2]}\n",
         "mapDir\n{\"k\":[1,2]}\n"},
        {{"kalmeno_charger_info", "doc.json"},
         "kalmeno_charger_info",
         "published kalmeno_charger_info {\"k\":[1,2]}\n",
         "kalmeno_charger_info\n{\"k\":[1,2]}\n"},
        {{"controllerinfo", "doc.json"},
         "controllerinfo",
         "published controllerinfo {\"k\":[1,2]}\n",
         "controllerinfo\n{\"k\":[1,2]}\n"},
        {{"fleetcom_response", "doc.json"},
         "fleetcom_response",
         "published fleetcom_response {\"k\":[1,2]}\n",
         "fleetcom_response\n{\"k\":[1,2]}\n"},
        {{"mapDir_request", "doc.json", "blob.data"},
         "mapDir_request",
         "published mapDir_request {\"k\":[1,2]}\ndata size:10\n",
         "mapDir_request data size:10\n{\"k\":[1,2]}\n"},
        {{"mapDir_response", "doc.json", "blob.data"},
         "mapDir_response",
         "published mapDir_response {\"k\":[1,2]}\ndata size:10\n",
         "mapDir_response data size:10\n{\"k\":[1,2]}\n"},
        {{"json_message_with_data_topic_9", "doc.json", "blob.data"},
         "json_message_with_data",
         "published json_message_with_data_topic_9 {\"k\":[1,2]}\ndata size:10\n",
         "zel_valdrimo_rpc_json_message_with_data_topic_9 data size:10\n{\"k\":[1,2]}\n"},
        // Topics busprobe does not publish: the test client sends them.
        {{},
         "image0",
         "",
         "image0: width=640 height=480 format=jpg numbytes=4\n",
         [](Bus& b) { b.set_image0("JPEG", 640, 480, 1920, "jpg"); }},
        {{}, "image1", "", kSilent, [](Bus& b) { b.set_image1("JPEG", 640, 480, 1920, "jpg"); }},
        {{},
         "camera0_capabilities",
         "",
         "camera0_capabilities:\ncam\nYUYV 640x480 320x240 \ngain\nexposure\n",
         [caps](Bus& b) {
             // One format mapped to two frame sizes plus two control names; the echo prints the
             // format line, then each control on its own line.
             b.set_camera0_capabilities("cam", caps, {"gain", "exposure"});
         }},
        {{},
         "camera0_calibration",
         "",
         "camera0_calibration:\n1.5 2\n",
         [](Bus& b) {
             // The calibration values print on one line, separated by spaces.
             b.set_camera0_calibration({1.5, 2});
         }},
        {{},
         "camera1_calibration",
         "",
         kSilent,
         [](Bus& b) {
             // The same values on camera1, whose row expects a silent echo.
             b.set_camera1_calibration({1.5, 2});
         }},
        {{},
         "scan3",
         "",
         "scan3\nnum ranges 2\nnum intensities 1\nk : v\n",
         [](Bus& b) {
             // Two ranges and one intensity: unlike the published scan0 row, the echo reports the
             // two counts separately, then each key and value.
             b.set_scan3({1, 2}, {3}, {{"k", "v"}});
         }},
        {{},
         "northstar",
         "",
         "northstar\nseq=1\nroom=2\nnumSpots=3\nx=0.5\ny=1.5\ntheta=0.25\nmagSpot0=4\nmagSpot1=5\n",
         [](Bus& b) { b.set_northstar(1, 2, 3, 0.5f, 1.5f, 0.25f, 4, 5); }},
        {{},
         "vomu_readings",
         "",
         "vomu_readings\nbellows0=1bar\nbellows1=2bar\nstringPots0=3\n",
         [](Bus& b) {
             // Bellows pressures print with a bar unit and the single string pot follows; the flag
             // and the trailing 4 do not appear in the expected echo.
             b.set_vomu_readings({1, 2}, true, {3}, 4);
         }},
        {{},
         "vomu_set_pressure",
         "",
         "vomu_set_pressure\nbellows0=1.5bar\n",
         [](Bus& b) { b.set_vomu_set_pressure({1.5f}); }},
        {{},
         "grappler_store_positions",
         "",
         "grappler_store_positions\n*** channel=2 id=5 found=false ***\nangle=12.5 speed=3 "
         "error=4\ncwAxisLimit=-90 ccwAxisLimit=90\n",
         [servo](Bus& b) { b.set_grappler_store_positions({servo}); }},
        {{},
         "motor_readings",
         "",
         "motor_readings dt=0.02:\n\n M0 vel:1.5 pos:10 current:0.25\n M1 vel:2 pos:20 "
         "current:0.5\n",
         [](Bus& b) {
             // Velocities, positions and currents per motor, then dt; the echo prints dt in its
             // header and one line per motor.
             b.set_motor_readings({1.5f, 2}, {10, 20}, {0.25f, 0.5f}, 0.02f);
         }},
        {{},
         "motor2_reset_position",
         "",
         "motor2_reset_position -5\n",
         [](Bus& b) { b.set_motor2_reset_position(-5); }},
        {{},
         "kinect0_depth",
         "",
         "kinect0_depth\ndataSize=2\nobject_data_size=1\nwidth=1\nheight=2\nformat=3\nstamp=4\n",
         [](Bus& b) { b.set_kinect0_depth("ab", "c", 1, 2, 3, 4); }},
        {{},
         "kinect3_video",
         "",
         "kinect3_video\ndataSize=3\nwidth=5\nheight=6\nformat=7\nstamp=8\n",
         [](Bus& b) { b.set_kinect3_video("abc", 5, 6, 7, 8); }},
        {{}, "kinect1_tilt", "", "kinect1_tilt 5.5\n", [](Bus& b) { b.set_kinect1_tilt(5.5); }},
        {{},
         "kinect2_accel",
         "",
         "kinect2_accel 1 2 3\n",
         [](Bus& b) { b.set_kinect2_accel(1, 2, 3); }},
        {{},
         "ea_version",
         "",
         "ea_version ea09 1.2.3\n",
         [](Bus& b) { b.set_ea_version("ea09", 1, 2, 3); }},
        {{},
         "process_status",
         "",
         "process_status\nid: 1\nstate: 2\nerror_code: 3\nexit_code: 4\nexit_status: 5\n",
         [status](Bus& b) { b.set_process_status(status); }},
        {{},
         "process_output",
         "",
         "process_output\nid: 6\nchannel: 1\ndata: out\n",
         [output](Bus& b) { b.set_process_output(output); }},
        {{},
         "disconnect_api1_clients",
         "",
         "disconnect_api1_clients\n",
         [](Bus& b) { b.set_disconnect_api1_clients(); }},
        {{},
         "api1_setstate_received",
         "",
         "api1_setstate_received\n",
         [](Bus& b) { b.set_api1_setstate_received(); }},
        {{},
         "charger0_version",
         "",
         "charger0_version 1.2.3\n",
         [](Bus& b) { b.set_charger0_version(1, 2, 3); }},
        {{},
         "charger2_version",
         "",
         "charger2_version 4.5.6\n",
         [](Bus& b) { b.set_charger2_version(4, 5, 6); }},
        {{},
         "charger1_error",
         "",
         "charger1_error 9 bad\n",
         [](Bus& b) { b.set_charger1_error(9, "bad"); }},
        {{},
         "charger0_clear_error",
         "",
         "charger0_clear_error\n",
         [](Bus& b) { b.set_charger0_clear_error(); }},
        {{},
         "mapPlanner",
         "",
         "mapPlanner\nnumBytes 3\nwidth 3\nheight 4\nresolution 0.5\noffsetx 1\noffsety 2\n",
         [](Bus& b) { b.set_mapPlanner("PNG", 3, 4, 0.5f, 1, 2); }},
        {{},
         "motor_debug",
         "",
         "motor_debug 1:\n Num Entries: 2 2 2 2 2\n t:10 ss:1 s:1.5 c:0.25 cp:5\n t:20 ss:2 s:2.5 "
         "c:0.5 cp:6\n",
         [](Bus& b) {
             // Motor 1 with five vectors of two entries each, hence "Num Entries: 2 2 2 2 2" and
             // one line per index.
             b.set_motor_debug(1, {10, 20}, {1, 2}, {1.5f, 2.5f}, {0.25f, 0.5f}, {5, 6});
         }},
        {{},
         "upload_program",
         "",
         "upload_program with size 4\n{}\n",
         [](Bus& b) { b.set_upload_program("{}", "data"); }},
        {{}, "display_backlight", "", kSilent, [](Bus& b) { b.set_display_backlight(true); }},
        // Subscriber sets: the test client subscribes the topic before busprobe asks.
        {{}, "image0_info", "", "image0_info:\n" + kPeer, {}, true},
        {{}, "camera0_settings_info", "", "camera0_settings_info:\n" + kPeer, {}, true},
        {{}, "set_camera0_settings_info", "", "set_camera0_settings_info:\n" + kPeer, {}, true},
        {{}, "set_camera0_control_info", "", "camera0_control_info:\n" + kPeer, {}, true},
        {{}, "camera0_capabilities_info", "", "camera0_capabilities_info:\n" + kPeer, {}, true},
        {{}, "scan0_info", "", "scan0_info:\n" + kPeer, {}, true},
        {{}, "scan1_info", "", "scan1_info:\n" + kPeer, {}, true},
        {{}, "scan2_info", "", "scan2_info:\n" + kPeer, {}, true},
        {{}, "scan3_info", "", "scan3_info:\n" + kPeer, {}, true},
        {{}, "odometry_info", "", kSilent},
    };
}

// Each test starts its own bus server from BUSSERVER_PATH, connects the test client to it and
// writes the input files, because gtest builds a new fixture for every test.
class RoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        // "roundtrip" is the name the watch loop and kPeer look for in subscriber sets.
        testkit::application("roundtrip");
        server = std::make_unique<testkit::BusServer>(BUSSERVER_PATH);
        // Prints the server's output when it does not listen; a fatal failure in SetUp keeps the
        // test body from running.
        ASSERT_TRUE(server->listening()) << server->process().output();
        // Every busprobe process gets this word as its last argument, so all reach the same
        // server.
        address = "-server=" + server->address();
        peer = std::make_unique<Bus>();
        // The test client connects to the same address that busprobe receives.
        peer->setAddress(QString::fromStdString(server->address()));
        peer->connectToServer(2000);
        // The rows sent by the test client and the subscriber-set rows need it connected before
        // the test body starts.
        ASSERT_TRUE(spinUntil([&] { return peer->isConnected(); }, testkit::in(30)));
        // The explicit length 16 keeps the NUL and "tail" in doc.json; reports and echoes quote
        // only {"k":[1,2]}.
        testkit::writeFile(work.file("doc.json"), std::string("{\"k\":[1,2]}\0tail", 16));
        // Ten bytes, hence "data size:10" in every row that takes blob.data.
        testkit::writeFile(work.file("blob.data"), "0123456789");
        // Seven bytes, hence "published map 7" and "numBytes 7".
        testkit::writeFile(work.file("map.png"), "PNGDATA");
    }

    // Members are destroyed in reverse order: the test client first, then the server, the work
    // directory and the sandbox.
    testkit::Sandbox box;
    // Working directory of every busprobe process, so rows name files without a path.
    testkit::TempDir work;
    std::unique_ptr<testkit::BusServer> server;
    std::string address;
    std::unique_ptr<Bus> peer;
};

// The processes of one row. pub is null for rows without pub words; echoCode stays empty until the
// echo exits and then holds its exit code.
struct Pair {
    const Row* row;
    std::unique_ptr<testkit::Process> echo;
    std::unique_ptr<testkit::Process> pub;
    std::optional<int> echoCode;
};

} // namespace

TEST_F(RoundTrip, EveryTopicPublishedAndEchoedByBusprobe) {
    // Batches hold pointers into this vector, so it must not change while they are used.
    const std::vector<Row> all = rows();
    // The test client is among the subscribers of these before busprobe asks for their sets.
    using InfoSignal = void (Bus::*)(const zel::rpc::ClientInfoSet&);
    // Topics whose subscriber sets the pattern rows echo, each paired with the signal that reports
    // its set.
    const std::pair<const char*, InfoSignal> watched[] = {
        {"image0", &Bus::image0_info_changed},
        {"camera0_settings", &Bus::camera0_settings_info_changed},
        {"set_camera0_settings", &Bus::set_camera0_settings_info_changed},
        {"set_camera0_control", &Bus::set_camera0_control_info_changed},
        {"camera0_capabilities", &Bus::camera0_capabilities_info_changed},
        {"scan0", &Bus::scan0_info_changed},
        {"scan1", &Bus::scan1_info_changed},
        {"scan2", &Bus::scan2_info_changed},
        {"scan3", &Bus::scan3_info_changed},
    };
    // For each topic the test client subscribes to the topic and to its _info set, then waits
    // until the name roundtrip shows in that set, so the later echo of the set is sure to contain
    // the kPeer line.
    for (const auto& [topic, infoSignal] : watched) {
        bool seen = false;
        // The lambda holds seen by reference, so it is disconnected below before seen goes out of
        // scope at the end of the iteration.
        auto c = QObject::connect(peer.get(), infoSignal, [&](const zel::rpc::ClientInfoSet& set) {
            for (const zel::rpc::ClientInfo& i : set)
                seen = seen || i.name == QLatin1String("roundtrip");
        });
        peer->setTopicEnabled(topic, true);
        peer->setTopicEnabled(QString::fromLatin1(topic) + "_info", true);
        // Fails the test at the first topic whose set never names the test client.
        ASSERT_TRUE(spinUntil([&] { return seen; }, testkit::in(30))) << topic;
        QObject::disconnect(c);
    }
    // Rows run side by side, a batch at a time, never two on one topic.
    std::vector<std::vector<const Row*>> batches;
    // Groups rows by first fit: each row joins the first batch that has fewer than eight rows and
    // no row echoing the same topic or that topic's _info set; a set_log_level row stays in a
    // batch of its own. The image0 and image0_info rows, for example, always land in different
    // batches.
    for (const Row& r : all) {
        // Every busprobe prints set_log_level: its row runs alone.
        const bool alone = r.echo == "set_log_level";
        auto fits = [&](const std::vector<const Row*>& b) {
            // The size test caps a batch at eight echo and publisher pairs; the other two keep a
            // set_log_level row out of a shared batch, whichever comes first.
            if (b.size() >= 8 || (alone && !b.empty()) ||
                (!b.empty() && b.front()->echo == "set_log_level"))
                return false;
            // Two echo topics conflict when equal or when one is the other plus "_info".
            for (const Row* o : b)
                if (o->echo == r.echo || o->echo + "_info" == r.echo || o->echo == r.echo + "_info")
                    return false;
            return true;
        };
        // A row that fits no batch opens a new one; within each batch rows keep the order of the
        // table.
        auto it = std::find_if(batches.begin(), batches.end(), fits);
        if (it == batches.end())
            batches.push_back({&r});
        else
            it->push_back(&r);
    }
    // Batches run one after another; the rows of one batch run at the same time.
    for (const auto& batch : batches) {
        std::vector<Pair> runs;
        for (const Row* r : batch) {
            // Both processes start as the row is prepared, so every echo and publisher of the
            // batch runs together.
            Pair run{r, nullptr, nullptr, {}};
            // Echo arguments are the topic, the word "1" and the server address; rows expecting
            // silence add a timeout word so their echo ends with only the line break kSilent
            // holds.
            std::vector<std::string> echoArgs = {"echo", r->echo, "1", address};
            if (r->echoOut == kSilent)
                echoArgs.push_back("-timeout=1500");
            run.echo = std::make_unique<testkit::Process>(box, BUSPROBE_PATH, echoArgs,
                                                          testkit::ProcessOptions{{}, work.path()});
            if (!r->pub.empty()) {
                // Publisher arguments are the topic, the word "20", the row's data words and the
                // server address.
                std::vector<std::string> pubArgs = {"pub", r->pub[0], "20"};
                pubArgs.insert(pubArgs.end(), r->pub.begin() + 1, r->pub.end());
                pubArgs.push_back(address);
                // Runs in work.path() like the echo, so file words such as doc.json resolve there.
                run.pub = std::make_unique<testkit::Process>(
                    box, BUSPROBE_PATH, pubArgs, testkit::ProcessOptions{{}, work.path()});
            }
            runs.push_back(std::move(run));
        }
        // The publishers repeat until every echo has ended; the test client sends its rows
        // every 50 ms meanwhile.
        auto last = testkit::Clock::now() - 1s;
        // Each pass polls every echo without waiting, notes its exit code once it appears, and on
        // a tick sends again for rows whose echo still runs; the loop ends when every echo has
        // exited or the limit passes.
        const bool ended = spinUntil(
            [&] {
                const bool tick = testkit::Clock::now() - last >= 50ms;
                if (tick)
                    last = testkit::Clock::now();
                bool done = true;
                for (Pair& run : runs) {
                    // Polled only until it exits, so a known exit code is never overwritten.
                    if (!run.echoCode)
                        run.echoCode = run.echo->waitForExit(testkit::in(0ms));
                    // Sending stops once the row's echo has ended.
                    if (!run.echoCode && tick && run.row->send)
                        run.row->send(*peer);
                    done = done && run.echoCode.has_value();
                }
                return done;
            },
            testkit::in(60));
        // EXPECT, so the outputs of a batch that ran out of time are still checked.
        EXPECT_TRUE(ended);
        for (Pair& run : runs) {
            const Row& r = *run.row;
            // Labels failures with the published topic or, for rows without pub words, the echoed
            // topic.
            SCOPED_TRACE(r.pub.empty() ? r.echo : r.pub[0]);
            // Waits for the output to close so stdoutText holds everything the echo printed.
            run.echo->waitForOutputClosed(testkit::in(10));
            const std::string echoed = run.echo->stdoutText();
            // Every echo, silent or not, must exit with code 0.
            EXPECT_EQ(run.echoCode, 0);
            // regex_match must cover the whole output, so a pattern row fails on any subscriber
            // line beyond the one kPeer allows.
            if (r.pattern)
                EXPECT_TRUE(std::regex_match(echoed, std::regex(r.echoOut))) << echoed;
            else
                EXPECT_EQ(echoed, r.echoOut);
            // Rows the test client sent have no publisher to stop.
            if (!run.pub)
                continue;
            // The publisher is expected to print "SIGTERM received" once it gets the signal.
            run.pub->signal(SIGTERM);
            // ASSERT ends the test if the publisher does not exit after the signal.
            ASSERT_TRUE(run.pub->waitForExit(testkit::in(30)));
            run.pub->waitForOutputClosed(testkit::in(10));
            std::string published = run.pub->stdoutText();
            // One report per publication until the signal; a tick may still fail behind it.
            const size_t end = published.find("SIGTERM received\n");
            ASSERT_NE(end, std::string::npos) << published;
            published.resize(end);
            // Rows with an empty pubOut expect the publisher to print nothing before the signal.
            if (r.pubOut.empty()) {
                EXPECT_EQ(published, "");
                continue;
            }
            // Counts the whole copies of pubOut that follow one another from the start. With
            // pubOut "published x\n", the output "published x\npublished x\n" counts 2 and leaves
            // at on the end, while any other text stops the count short of the end.
            size_t at = 0;
            int reports = 0;
            // The at < size test ends the count at the end of the output.
            while (published.compare(at, r.pubOut.size(), r.pubOut) == 0 && at < published.size()) {
                at += r.pubOut.size();
                ++reports;
            }
            // At least one publication must have been reported before the signal.
            EXPECT_GE(reports, 1) << published;
            // at must reach the end: the output holds nothing but whole reports.
            EXPECT_EQ(at, published.size()) << published;
        }
    }
}
