/*
 * Presents Com's interface by forwarding each call to a ComImpl created with Com's own address, so
 * the link can call back into the report and error methods that a subclass overrides. The
 * destructor deletes that ComImpl, whose own destructor closes the link and joins the report
 * thread.
 */
#include "zel/nstar/Com.h"

#include "zel/nstar/ComImpl.h"
#include "zel/serialport/FriendlyName.h"

namespace zel {
namespace nstar {

Com::Com() : _impl(new ComImpl(this)) {}

Com::~Com() {
    delete _impl;
}

// The default callbacks do nothing, so reports and errors are dropped unless a subclass overrides
// them.
void Com::reportPoseEvent(const PoseReport&) {}
void Com::reportSpotPositionEvent(const SpotPositionReport&) {}
void Com::reportMagnitudeEvent(const MagnitudeReport&) {}
void Com::reportError(const char*) {}
void Com::continuousReportErrorEvent() {}

bool Com::open(const QString& device) {
    return _impl->open(device);
}
bool Com::isOpen() const {
    return _impl->isOpen();
}
void Com::close() {
    _impl->close();
}
int Com::version() const {
    return _impl->version();
}
QString Com::portString() const {
    // The impl gives only a port number; friendlyName turns it into text.
    return QString::fromStdString(zel::serialport::friendlyName(_impl->portNumber()));
}
unsigned int Com::speed() const {
    return _impl->speed();
}
bool Com::setReportFlags(bool enable, unsigned spotMask, unsigned magnitudeMask, unsigned third) {
    return _impl->setReportFlags(enable, spotMask, magnitudeMask, third);
}
void Com::setRoom(unsigned room) {
    _impl->setRoom(room);
}
unsigned Com::room() const {
    return _impl->room();
}
bool Com::setCeilingCal(float calibration) {
    return _impl->setCeilingCal(calibration);
}
float Com::ceilingCal() const {
    return _impl->ceilingCal();
}
bool Com::setRoomAndCeilingCal(unsigned room, float calibration) {
    return _impl->setRoomAndCeilingCal(room, calibration);
}
bool Com::startContinuousReport() {
    return _impl->startContinuousReport();
}
bool Com::stopContinuousReport() {
    return _impl->stopContinuousReport();
}
// True while the report thread runs; the thread ends on an end of report or a bad packet.
bool Com::isContinousReportActive() const {
    return _impl->isReporting();
}
bool Com::singleReport() {
    return _impl->singleReport();
}

} // namespace nstar
} // namespace zel
