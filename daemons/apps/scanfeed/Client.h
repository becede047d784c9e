#pragma once

#include "zel/valdrimo/rpc/Client.h"

#include <QVariantMap>
#include <QVector>

// The bus client of scanfeed: publishes each scan on its channel's topic while connected.
class Client : public zel::valdrimo::rpc::Client {
    Q_OBJECT
public:
    Client();

public slots:
    // Dropped while not connected.
    void on_laserscan(unsigned int channel, QVector<float> ranges, QVector<float> intensities,
                      QVariantMap parameters);
    void on_connected();
    void on_disconnected();
};

// The process's client, set by main before the scanner thread starts.
extern Client* client;
