/*
 * Forwards every public call of the gyroscope link to the ComImpl it owns, which runs the serial
 * port and the receive thread. The base callbacks do nothing, so a subclass only sees the events
 * it overrides.
 */
#include "zel/cruizcore/Com.h"

#include "zel/cruizcore/ComImpl.h"
#include "zel/serialport/FriendlyName.h"

namespace zel {
namespace cruizcore {

const char* const Com::byIdFolder = "/dev/serial/by-id/";
const char* const Com::usbName = "ZEL_GmbH_Valdrimo_3_Gyroscope";

Com::Com(Sensor_t sensor) : _impl(new ComImpl(this, sensor)), _sensor(sensor) {}

// Closes before deleting, so the receive thread is joined while the Com it calls back into is
// still whole.
Com::~Com() {
    _impl->close();
    delete _impl;
}

void Com::dataReceivedEvent(float, float) {}

void Com::errorReport(const char*) {}

void Com::stopped() {}

bool Com::open() {
    return _impl->openById(QString::fromLatin1(byIdFolder));
}

bool Com::open(zel::serialport::Port port) {
    return _impl->open(port);
}

bool Com::open(const QString& device) {
    return _impl->open(device);
}

bool Com::openById(const QString& folder) {
    return _impl->openById(folder);
}

bool Com::isRunning() const {
    return _impl->isRunning();
}

void Com::close() {
    _impl->close();
}

void Com::reset() {
    _impl->reset();
}

int Com::port() const {
    return _impl->port();
}

QString Com::portString() const {
    return QString::fromStdString(zel::serialport::friendlyName(port()));
}

} // namespace cruizcore
} // namespace zel
