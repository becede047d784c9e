// Every publication that busprobe can plan meets a publisher of the bus client with exactly
// these parameter types (a mismatch would only show when a user publishes that topic).
#include "Invoke.h"
#include "qtkit.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace busprobe;

// Each sample topic with words suited to its publication is first planned, which must succeed with
// exit code 0 and at least one call. Each planned call then goes to a client that is not
// connected. The call returns false, while an empty error shows the publisher was found and every
// value had its parameter type.
TEST(Publishers, EveryPlannedCallMatchesAPublisher) {
    // The program's QCoreApplication is made here, before the bus client below.
    testkit::application("invoketest");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Topics whose words name a file read it from here. The inner scope ends the QFile, which
    // closes it, so "{}" is on disk before any plan reads it.
    const QString file = dir.filePath("f");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{}");
    }
    // Word counts match what each plan needs, and indices stay in range, for example motor3 and
    // charger2. Numbered topics cover several families.
    const std::vector<std::pair<QString, QStringList>> samples = {
        {"gyroscope", {"1", "2"}},
        {"gyroscope_ext", {"1", "2"}},
        {"set_shutdown", {"1"}},
        {"power_button", {"1"}},
        {"request_shutdown", {"1"}},
        {"start_hotswap", {}},
        {"start_motor_debug", {"1"}},
        {"motor3_setpoint", {"1"}},
        {"motor0_reset_position", {"1"}},
        {"set_motor2_mode", {"pid"}},
        {"set_pid_parameters", {"1", "1", "1", "1"}},
        {"motor_setpoints", {"1", "2", "3"}},
        {"emergency_bumper", {"1"}},
        {"set_emergency_bumper", {"1"}},
        {"qx42_ip4address", {"1.2.3.4", "255.0.0.0"}},
        {"set_qx42_ip4address", {"1.2.3.4", "255.0.0.0"}},
        {"camera1_settings", {"1", "2", "x"}},
        {"set_camera2_settings", {"1", "2", "x"}},
        {"set_camera3_control", {"x", "2"}},
        {"omnidrive", {"1", "2", "3"}},
        {"digital_input", {"1", "0", "1", "0", "1", "0", "1", "0"}},
        {"analog_input", {"1", "2", "3", "4", "5", "6", "7", "8"}},
        {"distance_sensors", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
        {"bumper", {"1"}},
        {"battery", {"1", "2", "1", "2", "1", "0", "3"}},
        {"charger2_info", {"1", "2", "3", "4", "5", "6", "x"}},
        {"display_text", {"x", "1", "2", "0", "1"}},
        {"odometry", {"1", "2", "3", "4", "5", "6", "7"}},
        {"set_odometry", {"1", "2", "3"}},
        {"pose", {"1", "2", "3", "4", "5", "6", "7"}},
        {"log", {"x", "1"}},
        {"set_log_level", {"x", "1"}},
        {"custom_message", {"1", "x"}},
        {"custom_message2", {"x"}},
        {"kinect1_set_tilt", {"1"}},
        {"kinect1_set_led", {"1"}},
        {"kinect1_set_video_format", {"1"}},
        {"kinect1_set_depth_format", {"1"}},
        {"grappler_servos", {"1", "2", "3", "4"}},
        {"grappler_readings", {"1", "2", "3", "4"}},
        {"grappler_set_positions", {"1", "2"}},
        {"grappler_set_position", {"1", "2", "3", "4"}},
        {"grappler_set_power", {"1", "1"}},
        {"grappler_toggle_torque", {}},
        {"set_digital_output", {"1", "1"}},
        {"set_digital_output_array", {"3"}},
        {"set_relay", {"1", "1"}},
        {"set_relay_array", {"3"}},
        {"charger1_clear_error", {}},
        {"gripper_state", {"open"}},
        {"map", {file, "1", "2", "3", "4", "5"}},
        {"mapPlannerEdited", {file}},
        {"sensors", {"a", "1", "b"}},
        {"poseOnMap", {"1", "2", "3"}},
        {"scan0", {"a", "b"}},
        {"fleetcom_request", {"x"}},
        {"smartdockingvis", {file}},
        {"fleetcom_response", {file}},
        {"controllerinfo", {file}},
        {"mapDir_request", {file, file}},
        {"mapDir_response", {file, file}},
        {"json_message_with_data_topic_3", {file, file}},
    };
    zel::valdrimo::rpc::Client bus; // not connected: every publisher refuses to send
    for (const auto& [topic, words] : samples) {
        const PubPlan plan = planPublish(topic, words, {});
        ASSERT_EQ(plan.exitCode, 0) << topic.toStdString() << ": " << plan.message.toStdString();
        ASSERT_FALSE(plan.calls.isEmpty()) << topic.toStdString();
        for (const PubCall& call : plan.calls) {
            QString error;
            // Expected false for every call, since the client has no connection to send on.
            EXPECT_FALSE(invokePublisher(bus, call, &error)) << topic.toStdString();
            EXPECT_EQ(error.toStdString(), "") << topic.toStdString();
        }
    }

    // A value of another type than the publisher's is refused before the call.
    QString error;
    // The call carries floats, but the publisher's first parameter is double, so the call is
    // refused with a message naming both types.
    EXPECT_FALSE(invokePublisher(bus, {"set_gyroscope", {1.0f, 2.0f}, "", ""}, &error));
    EXPECT_EQ(error, "Publisher set_gyroscope takes double where float was made");
    // A name the bus library has no publisher for is reported as such.
    EXPECT_FALSE(invokePublisher(bus, {"set_nothing", {}, "", ""}, &error));
    EXPECT_EQ(error, "The bus library has no publisher set_nothing");
}
