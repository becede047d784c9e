#pragma once

#include "platform/cruizcore/Publisher.h"

#include <QObject>

class Client;

// The gyroscope of yawsense. Unlike spotlink's it never reopens: when its receive thread ends
// (the sensor silent for more than a second) the event loop ends with exit code 1.
class CruizCore : public zel::cruizcore::Publisher {
    Q_OBJECT
public:
    CruizCore(const zel::cruizcore::Sensor_t& sensor, Client* client);
    ~CruizCore() override;

    // On the receive thread: asks the main event loop to end with code 1.
    void stopped() override;
};
