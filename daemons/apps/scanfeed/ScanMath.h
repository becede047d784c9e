#pragma once

#include <QStringList>
#include <QVariantMap>

// The scan window in whole degrees, as the configuration gives it: each bound within -120 to 120,
// and -90 to 90 when the first does not lie before the last. messages holds the texts to log,
// in the order the rules applied.
struct AngleWindow {
    int angleMin = -90;
    int angleMax = 90;
    QStringList messages;
};
AngleWindow checkAngleWindow(int angleMin, int angleMax);

// One scan as the scanner gave it, for the parameter map that goes with it on the bus.
struct ScanShape {
    unsigned seq = 0;       // number of the scan, 0 for the first
    long stamp = 0;         // scanner time stamp, ms (24 bits)
    long previousStamp = 0; // the scan before's, 0 before the first
    double firstAngle = 0;  // angle of the first value, rad
    double lastAngle = 0;   // angle of the last value, rad (the first one's when there is none)
    int count = 0;          // values in the scan
    long minDistance = 0;   // mm
    long maxDistance = 0;   // mm
};

// Sets "seq", "stamp" (s), "angle_min", "angle_max", "angle_increment" (rad; 0 for a scan of
// fewer than two values), "time_increment" (s; the stamp's step modulo 2^24, so a wrapped stamp
// never gives a negative interval), "range_min" and "range_max" (m), in that order.
void updateScanParameters(QVariantMap& parameters, const ScanShape& scan);
