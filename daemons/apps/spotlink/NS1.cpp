#include "NS1.h"

#include "zel/valdrimo/daemons/Log.h"

#include <QCoreApplication>
#include <QMetaObject>

using zel::valdrimo::daemons::instanceVerbosity;
using zel::valdrimo::daemons::logLinesToInstance;
using zel::valdrimo::daemons::logToInstance;

NS1::NS1(QObject* parent) : QObject(parent) {}

NS1::~NS1() {
    // The report thread calls into this object: it ends here, before anything is freed.
    _live = false;
    close();
}

bool NS1::open(const QString& device) {
    const bool opened = Com::open(device);
    _live = opened;
    return opened;
}

void NS1::reportPoseEvent(const zel::nstar::PoseReport& r) {
    emit report(r.pose_x * 0.001f, r.pose_y * 0.001f, r.r, r.pose_theta, r.numGoodSpots,
                r.spot0_mag, r.spot1_mag, r.sequenceNumber, r.room);
}

void NS1::reportSpotPositionEvent(const zel::nstar::SpotPositionReport&) {
    if (instanceVerbosity() > 1) {
        logLinesToInstance(QStringLiteral("Received spot position report\n********************\n"),
                           1);
    }
}

void NS1::reportMagnitudeEvent(const zel::nstar::MagnitudeReport&) {
    if (instanceVerbosity() > 1) {
        logLinesToInstance(QStringLiteral("Received magnitude report\n********************\n"), 1);
    }
}

void NS1::reportError(const char* text) {
    logToInstance(QString::fromLatin1(text), 0);
    // Errors while the sensor is searched for only count as a failed open. Later ones end the
    // event loop; from the report thread the request is posted to the main thread.
    if (_live) {
        if (QCoreApplication* app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
        }
    }
}

void NS1::continuousReportErrorEvent() {
    if (instanceVerbosity() > 0) {
        logToInstance(QStringLiteral("Continous report error"), 1);
    }
}
