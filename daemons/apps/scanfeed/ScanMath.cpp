/*
 * Clamps the configured angle window, and writes one scan's metadata into the parameter map that
 * is sent with it.
 */
#include "ScanMath.h"

#include "zel/scip/Protocol.h"

AngleWindow checkAngleWindow(int angleMin, int angleMax) {
    AngleWindow w;
    if (angleMin < -120) {
        w.messages << QStringLiteral("angle_min to small");
        angleMin = -120;
    }
    if (angleMax > 120) {
        w.messages << QStringLiteral("angle_max to large");
        angleMax = 120;
    }
    // Tested after clamping: (-150, -130) logs "to small", then this message, and ends as -90 to
    // 90.
    if (angleMin >= angleMax) {
        w.messages << QStringLiteral("angle_min greater or equal angle_max");
        angleMin = -90;
        angleMax = 90;
    }
    w.angleMin = angleMin;
    w.angleMax = angleMax;
    return w;
}

void updateScanParameters(QVariantMap& parameters, const ScanShape& scan) {
    parameters[QStringLiteral("seq")] = scan.seq;
    parameters[QStringLiteral("stamp")] = scan.stamp * 0.001;
    parameters[QStringLiteral("angle_min")] = scan.firstAngle;
    parameters[QStringLiteral("angle_max")] = scan.lastAngle;
    // Example: 1081 values from -2.356 to 2.356 rad give 4.712 / 1080, about 0.00436 rad per
    // value.
    parameters[QStringLiteral("angle_increment")] =
        scan.count > 1 ? (scan.lastAngle - scan.firstAngle) / (scan.count - 1) : 0.0;
    parameters[QStringLiteral("time_increment")] =
        zel::scip::stampInterval(scan.stamp, scan.previousStamp) * 0.001;
    parameters[QStringLiteral("range_min")] = scan.minDistance * 0.001;
    parameters[QStringLiteral("range_max")] = scan.maxDistance * 0.001;
}
