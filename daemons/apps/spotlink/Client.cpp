#include "Client.h"

Client::Client() : zel::valdrimo::rpc::Client(nullptr) {
    connect(this, &Client::is_connected, this, &Client::on_connected);
    connect(this, &Client::is_disconnected, this, &Client::on_disconnected);
    setAutoReconnectEnabled(true, 200);
    set_zel_valdrimo_rpc_set_log_level_enabled(true);
}

void Client::on_northstar_report(float pose_x, float pose_y, unsigned short /*r*/, float pose_theta,
                                 unsigned short numGoodSpots, unsigned short spot0_mag,
                                 unsigned short spot1_mag, unsigned int sequenceNumber,
                                 int roomReported) {
    if (_connected) {
        set_northstar(sequenceNumber, static_cast<unsigned int>(roomReported), numGoodSpots, pose_x,
                      pose_y, pose_theta, spot0_mag, spot1_mag);
    }
}

void Client::on_cruizcore_report(float angle, float rate) {
    if (_connected) {
        set_gyroscope_ext(angle, rate);
    }
}

void Client::on_connected() {
    _connected = true;
}

void Client::on_disconnected() {
    _connected = false;
}
