#pragma once

#include "zel/valdrimo/rpc/Client.h"

#include <QVector>

// The bus client of clawlink: takes the servo commands and the log level, publishes an empty
// grappler_servos list at each connection.
class Client : public zel::valdrimo::rpc::Client {
    Q_OBJECT
public:
    Client();

public slots:
    void on_connected();
    void on_disconnected();

private:
    QVector<zel::valdrimo::rpc::GrapplerServoInfo> servos; // never filled
};
