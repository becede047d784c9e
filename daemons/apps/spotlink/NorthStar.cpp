/*
 * Owns whichever sensor driver answered on the device, trying protocol 1 before protocol 2. Both
 * drivers' report signals feed on_report, which logs, turns x and y by the mounting orientation
 * and emits the pose again. Room and ceiling calibration from the bus go to the same driver;
 * protocol 1 gets the calibration multiplied by 1000, protocol 2 gets it as given. Until open()
 * succeeds, start() and the parameter slot do nothing.
 */
#include "NorthStar.h"

#include "NS1.h"
#include "NS2.h"
#include "zel/valdrimo/daemons/Log.h"

#include <cmath>

using zel::valdrimo::daemons::instanceVerbosity;
using zel::valdrimo::daemons::logLinesToInstance;
using zel::valdrimo::daemons::logToInstance;

NorthStar::NorthStar() : QObject(nullptr) {}

NorthStar::~NorthStar() {
    // The protocol-1 report thread must end before the objects it reports to.
    delete _ns1;
    // NS2's poll timer is its child, so deleting it here also stops polling.
    delete _ns2;
}

bool NorthStar::open(const QString& device) {
    logToInstance(QStringLiteral("Trying NS1 at %1").arg(device), 0);
    // Each attempt builds a fresh driver. A failed one is deleted and its pointer cleared, so
    // later calls see only the driver that opened.
    _ns1 = new NS1(this);
    if (_ns1->open(device)) {
        connect(_ns1, &NS1::report, this, &NorthStar::on_report);
        logToInstance(QStringLiteral("Connected to NStar Version %1 at %2 with speed %3")
                          .arg(_ns1->version())
                          .arg(device)
                          .arg(_ns1->speed()),
                      0);
        return true;
    }
    delete _ns1;
    _ns1 = nullptr;

    logToInstance(QStringLiteral("Trying NS2 at %1").arg(device), 0);
    _ns2 = new NS2(this);
    // The tag-protocol link opens from a Latin-1 C string, not a QString.
    if (_ns2->open(device.toLatin1().constData())) {
        connect(_ns2, &NS2::ns2report, this, &NorthStar::on_report);
        return true;
    }
    delete _ns2;
    _ns2 = nullptr;
    return false;
}

void NorthStar::turn(int orientation, float& x, float& y) {
    // The copies keep the original x for y's assignment after x has been overwritten.
    const float x0 = x;
    const float y0 = y;
    // Example with (2, 1): code 1 gives (-1, 2), code 2 gives (-2, -1), code 3 gives (1, -2).
    switch (orientation) {
    case 1:
        x = -y0;
        y = x0;
        break;
    case 2:
        x = -x0;
        y = -y0;
        break;
    case 3:
        x = y0;
        y = -x0;
        break;
    default:
        break;
    }
}

void NorthStar::start() {
    // At most one pointer is set, so at most one branch runs.
    if (_ns1) {
        _ns1->startContinuousReport();
    } else if (_ns2) {
        _ns2->start();
    }
}

void NorthStar::on_set_northstar_parameters_changed(unsigned int room, float ceilingCal) {
    if (_ns1) {
        _ns1->setRoom(room);
        // Refused here: the link would report it as an error, and an error ends the daemon.
        const float cal = ceilingCal * 1000.0f;
        if (std::isfinite(cal) && cal > 0.0f) {
            _ns1->setCeilingCal(cal);
        } else {
            logToInstance(QStringLiteral("Invalid ceiling calibration: %1")
                              .arg(static_cast<double>(ceilingCal)),
                          0);
        }
    } else if (_ns2) {
        // Rooms outside 3 to 5 are ignored by NS2, and it validates the calibration itself,
        // keeping its old value.
        _ns2->setRoom(room);
        _ns2->setCeilingCal(ceilingCal);
    }
}

void NorthStar::on_report(float pose_x, float pose_y, unsigned short r, float pose_theta,
                          unsigned short numGoodSpots, unsigned short spot0_mag,
                          unsigned short spot1_mag, unsigned int sequenceNumber, int roomReported) {
    // The text is built only above verbosity 1.
    if (instanceVerbosity() > 1) {
        logLinesToInstance(QStringLiteral("Received pose report for room %1\n"
                                          "pose_x: %2  pose_y: %3  pose_theta: %4\n"
                                          "num good spots: %5\n"
                                          "spot0_mag: %6  spot1_mag: %7\n"
                                          "sequenceNumber %8\n"
                                          "********************\n")
                               .arg(roomReported)
                               .arg(static_cast<double>(pose_x))
                               .arg(static_cast<double>(pose_y))
                               .arg(static_cast<double>(pose_theta))
                               .arg(numGoodSpots)
                               .arg(spot0_mag)
                               .arg(spot1_mag)
                               .arg(sequenceNumber),
                           1);
    }
    // Only the position turns; pose_theta passes through unchanged.
    turn(_orientation, pose_x, pose_y);
    emit report(pose_x, pose_y, r, pose_theta, numGoodSpots, spot0_mag, spot1_mag, sequenceNumber,
                roomReported);
}
