/*
 * Turns sensor reports into bus publications: the constructor makes the client reconnect by
 * itself, and each slot passes one report's fields, reordered, to the matching set_ call.
 */
#include "Client.h"

Client::Client() : zel::valdrimo::rpc::Client(nullptr) {
    setAutoReconnectEnabled(true, 200);
    set_zel_valdrimo_rpc_set_log_level_enabled(true);
}

void Client::on_northstar_report(float pose_x, float pose_y, unsigned short /*r*/, float pose_theta,
                                 unsigned short numGoodSpots, unsigned short spot0_mag,
                                 unsigned short spot1_mag, unsigned int sequenceNumber,
                                 int roomReported) {
    // Sequence number and room come first here; a negative room wraps when cast to unsigned.
    set_northstar(sequenceNumber, static_cast<unsigned int>(roomReported), numGoodSpots, pose_x,
                  pose_y, pose_theta, spot0_mag, spot1_mag);
}

void Client::on_cruizcore_report(float angle, float rate) {
    set_gyroscope_ext(angle, rate);
}
