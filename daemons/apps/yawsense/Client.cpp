#include "Client.h"

Client::Client() : zel::valdrimo::rpc::Client(nullptr) {
    connect(this, &Client::is_connected, this, &Client::on_connected);
    connect(this, &Client::is_disconnected, this, &Client::on_disconnected);
    setAutoReconnectEnabled(true, 200);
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
