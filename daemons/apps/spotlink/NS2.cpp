/*
 * Drives the tag-protocol sensor from the main thread. start() configures the link and starts a 20
 * ms poll. Each poll parses input, and report() turns each measurement into one strongest-pair
 * pose stamped with a local sequence number.
 */
#include "NS2.h"

#include "zel/valdrimo/daemons/Log.h"

#include "zel/nstar2/Pose.h"

#include <QCoreApplication>
#include <QTimer>

#include <cmath>

using zel::valdrimo::daemons::logToInstance;

const int NS2::nodeIds[6] = {3025, 3925, 3125, 4025, 3225, 4125};

NS2::NS2(QObject* parent) : QObject(parent), timer(new QTimer(this)) {
    timer->setInterval(20);
    connect(timer, &QTimer::timeout, this, &NS2::on_timer_timeout);
}

NS2::~NS2() = default;

bool NS2::start() {
    // getSensorInfo runs both before and after the node ids are set. The chain stops at the first
    // false, and then the timer never starts.
    if (!setAutomaticReportEnabled(false) || !getSensorInfo() || !setNodeIDs(nodeIds, 6) ||
        !getSensorInfo() || !setAutomaticReportEnabled(true)) {
        return false;
    }
    timer->start();
    return true;
}

void NS2::setRoom(unsigned int room) {
    if (room >= 3 && room <= 5) {
        roomSetting = room;
    }
}

void NS2::setCeilingCal(float cal) {
    // The pose divides by the calibration.
    if (std::isfinite(cal) && cal > 0.0f) {
        ceilingCal = cal;
    } else {
        logToInstance(
            QStringLiteral("Invalid ceiling calibration: %1").arg(static_cast<double>(cal)), 0);
    }
}

void NS2::log(const char* text) const {
    logToInstance(QString::fromLatin1(text), 1);
}

void NS2::report(const zel::nstar2::Report& r) {
    const zel::nstar2::SpotPose p =
        zel::nstar2::strongestPairPose(r.count, r.x, r.y, r.mag, ceilingCal, magnitudeThreshold);
    emit ns2report(p.pose.x, p.pose.y, 0, p.pose.theta, p.numGoodSpots, p.spot0_mag, p.spot1_mag,
                   sequenceNumber, p.room);
    // The count starts at 1 and rises once per report, whatever the pose.
    ++sequenceNumber;
}

void NS2::on_timer_timeout() {
    if (parse()) {
        parseFailures = 0;
        return;
    }
    // Only consecutive failures count: the eleventh in a row quits, about 220 ms (11 polls of 20
    // ms) after the last good parse.
    if (++parseFailures > 10) {
        QCoreApplication::quit();
    }
}
