#pragma once

#include "zel/valdrimo/rpc/Client.h"

// The bus client of yawsense: publishes gyroscope_ext while connected.
class Client : public zel::valdrimo::rpc::Client {
    Q_OBJECT
public:
    Client();

public slots:
    void on_cruizcore_report(float angle, float rate);
};
