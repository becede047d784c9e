#pragma once

#include "zel/valdrimo/rpc/Client.h"

// The bus client of spotlink: publishes northstar or gyroscope_ext while connected; a report
// that arrives while not connected is dropped.
class Client : public zel::valdrimo::rpc::Client {
    Q_OBJECT
public:
    Client();

public slots:
    void on_northstar_report(float pose_x, float pose_y, unsigned short r, float pose_theta,
                             unsigned short numGoodSpots, unsigned short spot0_mag,
                             unsigned short spot1_mag, unsigned int sequenceNumber,
                             int roomReported);
    void on_cruizcore_report(float angle, float rate);
};
