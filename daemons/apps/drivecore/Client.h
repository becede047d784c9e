#pragma once

#include "zel/valdrimo/rpc/Client.h"

#include <QHostAddress>

// drivecore's bus client: reconnects every 200 ms, subscribes to the drive and output commands
// and starts the power-off script on request.
class Client : public zel::valdrimo::rpc::Client {
    Q_OBJECT
public:
    Client();
    ~Client() override;

signals:
    void setQX42Address(const QHostAddress& address, const QHostAddress& netmask);

private slots:
    void on_set_shutdown_changed(bool shutdown);
};

// The process's bus client, set by main.
extern Client* client;
