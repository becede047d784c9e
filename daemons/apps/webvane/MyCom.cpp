/*
 * Sets up webvane's one robot API connection from configuration, logs its connects and
 * disconnects, and lets on-demand robot objects join it.
 */
#include "MyCom.h"

#include "configuration.h"

using zel::valdrimo::api2::ValdrimoException;

MyCom::MyCom() : Com("webvane") {
    setAutoReconnectEnabled(true);
    // An unset key gives an empty address; the Latin-1 bytes live in a local so constData() stays
    // valid during setAddress.
    const QByteArray address =
        configValue(QStringLiteral("Network/valdrimo"), QString()).toLatin1();
    try {
        setAddress(address.constData());
    } catch (const ValdrimoException& e) {
        // The library keeps its default address.
        logMessage(QStringLiteral("Error: MyCom - %1").arg(QString::fromUtf8(e.what())), 0);
    }
    connectToServer(false);
}

MyCom::~MyCom() = default;

void MyCom::connectedEvent() {
    logMessage(QStringLiteral("Connected"), 0);
}

void MyCom::connectionClosedEvent() {
    logMessage(QStringLiteral("Disconnected"), 0);
}

void bindWhileAsked(zel::valdrimo::api2::ComObject* object, IdleCountdown& idle) {
    const zel::valdrimo::api2::ComId id = MyCom::singleton()->id();
    // Setting the ComId is skipped when the object is already on this connection, so repeated
    // requests only re-arm the countdown.
    if (object->comId() != id)
        object->setComId(id);
    idle.rearm();
}
