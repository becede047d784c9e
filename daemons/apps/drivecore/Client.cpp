/*
 * Sets up drivecore's bus client and reacts to a shutdown request. The constructor connects the
 * set_shutdown_changed signal to this class's own slot, turns on automatic reconnection with an
 * interval of 200, and enables each RPC topic the daemon handles: drive, motors, outputs, relays,
 * chargers and settings. When the shutdown value turns true, the slot starts the power-off script
 * through sudo. The global client pointer starts out null.
 */
#include "Client.h"

#include <QProcess>

// Null until main assigns it, so any reader running before that sees nullptr.
Client* client = nullptr;

Client::Client() : zel::valdrimo::rpc::Client(nullptr) {
    connect(this, &Client::set_shutdown_changed, this, &Client::on_set_shutdown_changed);
    // The interval is in milliseconds, as the header's "every 200 ms" states.
    setAutoReconnectEnabled(true, 200);
    set_zel_valdrimo_rpc_omnidrive_enabled(true);
    set_zel_valdrimo_rpc_set_shutdown_enabled(true);
    set_zel_valdrimo_rpc_motor0_setpoint_enabled(true);
    set_zel_valdrimo_rpc_motor0_reset_position_enabled(true);
    set_zel_valdrimo_rpc_motor1_setpoint_enabled(true);
    set_zel_valdrimo_rpc_motor1_reset_position_enabled(true);
    set_zel_valdrimo_rpc_motor2_setpoint_enabled(true);
    set_zel_valdrimo_rpc_motor2_reset_position_enabled(true);
    set_zel_valdrimo_rpc_motor3_setpoint_enabled(true);
    set_zel_valdrimo_rpc_motor3_reset_position_enabled(true);
    set_zel_valdrimo_rpc_motor_setpoints_enabled(true);
    set_zel_valdrimo_rpc_set_emergency_bumper_enabled(true);
    set_zel_valdrimo_rpc_set_qx42_ip4address_enabled(true);
    set_zel_valdrimo_rpc_set_motor0_mode_enabled(true);
    set_zel_valdrimo_rpc_set_motor1_mode_enabled(true);
    set_zel_valdrimo_rpc_set_motor2_mode_enabled(true);
    set_zel_valdrimo_rpc_set_motor3_mode_enabled(true);
    set_zel_valdrimo_rpc_set_pid_parameters_enabled(true);
    set_zel_valdrimo_rpc_set_log_level_enabled(true);
    set_zel_valdrimo_rpc_set_odometry_enabled(true);
    set_zel_valdrimo_rpc_set_digital_output_enabled(true);
    set_zel_valdrimo_rpc_set_digital_output_array_enabled(true);
    set_zel_valdrimo_rpc_set_relay_enabled(true);
    set_zel_valdrimo_rpc_set_relay_array_enabled(true);
    set_zel_valdrimo_rpc_charger0_clear_error_enabled(true);
    set_zel_valdrimo_rpc_charger1_clear_error_enabled(true);
    set_zel_valdrimo_rpc_charger2_clear_error_enabled(true);
    set_zel_valdrimo_rpc_start_hotswap_enabled(true);
    set_zel_valdrimo_rpc_start_motor_debug_enabled(true);
}

Client::~Client() = default;

void Client::on_set_shutdown_changed(bool shutdown) {
    // A false value does nothing, so nothing here cancels a power-off that has already started.
    // The script runs detached: the daemon neither waits for it nor checks the result of
    // startDetached.
    if (shutdown)
        QProcess::startDetached(QStringLiteral("sudo"),
                                {QStringLiteral("/usr/local/bin/valdrimopoweroff.sh")});
}
