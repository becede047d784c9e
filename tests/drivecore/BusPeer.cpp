/*
 * Builds a bus client that subscribes to each topic drivecore publishes and records, per topic,
 * the latest values and how many arrived. Each topic is enabled on the client, and its change
 * signal is routed into record(). waitFor() and waitConnected() then poll the recorded state or
 * the connection through spinUntil until a deadline. The stored lists keep the signal's arguments
 * in order, so tests read them by position.
 */
#include "BusPeer.h"

namespace drivecoretest {

using Client = zel::valdrimo::rpc::Client;

BusPeer::BusPeer(const std::string& address) {
    testkit::application("drivecoretest");
    m_client = std::make_unique<Client>();
    Client* c = m_client.get();
    // Reconnection stays on, so the client retries by itself if the bus server drops the
    // connection.
    c->setAutoReconnectEnabled(true, 100);
    c->setAddress(QString::fromStdString(address));

    // What drivecore publishes.
    c->set_zel_valdrimo_rpc_odometry_enabled(true);
    // These connections have no context object. They last as long as the client, which the
    // unique_ptr destroys together with this peer, and each lambda runs in whichever thread emits
    // the signal.
    QObject::connect(
        c, &Client::odometry_changed,
        [this](double x, double y, double phi, float vx, float vy, float omega, unsigned int seq) {
            record("odometry", {x, y, phi, vx, vy, omega, seq});
        });
    c->set_zel_valdrimo_rpc_motor_readings_enabled(true);
    QObject::connect(c, &Client::motor_readings_changed,
                     [this](const QVector<float>& speeds, const QVector<int>& positions,
                            const QVector<float>& currents, float dt) {
                         // Vectors are wrapped with QVariant::fromValue, so readers get them back
                         // with value<QVector<...>>() rather than as a QVariantList.
                         record("motor_readings",
                                {QVariant::fromValue(speeds), QVariant::fromValue(positions),
                                 QVariant::fromValue(currents), dt});
                     });
    c->set_zel_valdrimo_rpc_bumper_enabled(true);
    QObject::connect(c, &Client::bumper_changed, [this](bool hit) { record("bumper", {hit}); });
    c->set_zel_valdrimo_rpc_power_button_enabled(true);
    QObject::connect(c, &Client::power_button_changed,
                     [this](bool pressed) { record("power_button", {pressed}); });
    c->set_zel_valdrimo_rpc_digital_input_enabled(true);
    QObject::connect(c, &Client::digital_input_changed, [this](const QVector<bool>& v) {
        record("digital_input", {QVariant::fromValue(v)});
    });
    c->set_zel_valdrimo_rpc_analog_input_enabled(true);
    QObject::connect(c, &Client::analog_input_changed, [this](const QVector<float>& v) {
        record("analog_input", {QVariant::fromValue(v)});
    });
    c->set_zel_valdrimo_rpc_distance_sensors_enabled(true);
    QObject::connect(c, &Client::distance_sensors_changed, [this](const QVector<float>& v) {
        record("distance_sensors", {QVariant::fromValue(v)});
    });
    c->set_zel_valdrimo_rpc_battery_enabled(true);
    QObject::connect(c, &Client::battery_changed,
                     [this](float voltage, float current, bool ext, int chargers,
                            const QString& type, bool low, int counter) {
                         record("battery", {voltage, current, ext, chargers, type, low, counter});
                     });
    c->set_zel_valdrimo_rpc_controllerinfo_enabled(true);
    QObject::connect(c, &Client::controllerinfo_changed,
                     [this](const QByteArray& json) { record("controllerinfo", {json}); });
    c->set_zel_valdrimo_rpc_gyroscope_enabled(true);
    QObject::connect(c, &Client::gyroscope_changed,
                     [this](double phi, double rate, const zel::rpc::ClientInfo&) {
                         // The caller information is dropped; only the angle and the rate are
                         // recorded.
                         record("gyroscope", {phi, rate});
                     });
    c->set_zel_valdrimo_rpc_charger0_info_enabled(true);
    QObject::connect(c, &Client::charger0_info_changed,
                     [this](unsigned int time, float v, float i, float t1, float t2, int state,
                            const QString& text) {
                         record("charger0_info", {time, v, i, t1, t2, state, text});
                     });
    c->set_zel_valdrimo_rpc_charger1_version_enabled(true);
    QObject::connect(c, &Client::charger1_version_changed, [this](int major, int minor, int patch) {
        record("charger1_version", {major, minor, patch});
    });
    c->set_zel_valdrimo_rpc_motor_debug_enabled(true);
    QObject::connect(c, &Client::motor_debug_changed,
                     [this](int motor, const QVector<unsigned int>& times, const QVector<float>&,
                            const QVector<float>&, const QVector<float>&, const QVector<float>&) {
                         // Only the motor and its time stamps are kept; the four float vectors are
                         // dropped.
                         record("motor_debug", {motor, QVariant::fromValue(times)});
                     });
    c->set_zel_valdrimo_rpc_gripper_state_enabled(true);
    QObject::connect(c, &Client::gripper_state_changed,
                     [this](int state) { record("gripper_state", {state}); });
    // Connects only after every topic is enabled and wired, so a publication that arrives early
    // already has its slot.
    c->connectToServer(2000);
}

BusPeer::~BusPeer() = default;

bool BusPeer::waitConnected(testkit::Deadline deadline) {
    return spinUntil([this] { return m_client->isConnected(); }, deadline);
}

// atLeast is compared with the total count since construction or the last reset(), not with the
// count at the call. To wait for a fresh message, call reset(topic) first. For example, with two
// already recorded and atLeast = 3, one more arrival ends the wait.
bool BusPeer::waitFor(const QString& topic, testkit::Deadline deadline, int atLeast) {
    return spinUntil([&] { return count(topic) >= atLeast; }, deadline);
}

// Each arrival replaces the previous values, so last() holds only the newest one, while the count
// keeps every arrival. QMap::operator[] inserts a new topic with a zero count before the
// increment.
void BusPeer::record(const QString& topic, const QVariantList& values) {
    m_last[topic] = values;
    ++m_count[topic];
}

} // namespace drivecoretest
