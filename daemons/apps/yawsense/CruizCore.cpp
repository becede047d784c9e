/*
 * A gyroscope publisher that ends the event loop instead of reopening the sensor.
 */
#include "CruizCore.h"

#include "Client.h"

#include <QCoreApplication>
#include <QMetaObject>

CruizCore::CruizCore(const zel::cruizcore::Sensor_t& sensor, Client* client)
    : zel::cruizcore::Publisher(sensor, client, false) {}

CruizCore::~CruizCore() {
    // Join the receive thread while this object is whole.
    close();
}

void CruizCore::stopped() {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // stopped() runs on the receive thread, so the exit is queued to the application's thread.
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    }
}
