/*
 * Sets up clawlink's bus client with automatic reconnection and the four incoming commands
 * enabled, and republishes its servos member as grappler_servos on every connection.
 */
#include "Client.h"

Client::Client() : zel::valdrimo::rpc::Client(nullptr) {
    connect(this, &Client::is_connected, this, &Client::on_connected);
    connect(this, &Client::is_disconnected, this, &Client::on_disconnected);
    setAutoReconnectEnabled(true, 200);
    set_zel_valdrimo_rpc_set_log_level_enabled(true);
    set_zel_valdrimo_rpc_grappler_set_power_enabled(true);
    set_zel_valdrimo_rpc_grappler_set_positions_enabled(true);
    set_zel_valdrimo_rpc_grappler_toggle_torque_enabled(true);
}

void Client::on_connected() {
    set_grappler_servos(servos);
}

void Client::on_disconnected() {}
