/*
 * Passes scans that reach on_laserscan to set_scan while connected, and logs each connect with the
 * server's address.
 */
#include "Client.h"

// Null until main creates the client. MyUrg's parameter reads dereference it.
Client* client = nullptr;

Client::Client() : zel::valdrimo::rpc::Client(nullptr) {
    connect(this, &Client::is_connected, this, &Client::on_connected);
    connect(this, &Client::is_disconnected, this, &Client::on_disconnected);
    setAutoReconnectEnabled(true, 200);
    set_zel_valdrimo_rpc_set_log_level_enabled(true);
}

void Client::on_laserscan(unsigned int channel, QVector<float> ranges, QVector<float> intensities,
                          QVariantMap parameters) {
    if (isConnected()) {
        set_scan(channel, ranges, intensities, parameters);
    }
}

void Client::on_connected() {
    emit log(QStringLiteral("Connected to %1").arg(address()), 0);
}

void Client::on_disconnected() {}
