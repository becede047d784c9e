/*
 * A bus client that reconnects automatically and republishes each sensor report as gyroscope_ext.
 */
#include "Client.h"

Client::Client() : zel::valdrimo::rpc::Client(nullptr) {
    setAutoReconnectEnabled(true, 200);
}

void Client::on_cruizcore_report(float angle, float rate) {
    set_gyroscope_ext(angle, rate);
}
