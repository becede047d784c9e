// scanfeed's pure logic: the scan window from the configuration and the parameter map of a scan.

#include "ScanMath.h"

#include <gtest/gtest.h>

#include <cmath>

// Each case clamps the bounds to -120..120 first, logging one message per clamped side, and only
// then falls back to -90..90 when min is not below max; {125, 130} clamps 130 to 120, and 125 >=
// 120 triggers the fallback.
TEST(ScanWindow, ClampsAndResets) {
    struct Case {
        int min, max;
        int wantMin, wantMax;
        QStringList messages;
    } cases[] = {
        {-90, 90, -90, 90, {}},
        {-150, 90, -120, 90, {"angle_min to small"}},
        {-90, 200, -90, 120, {"angle_max to large"}},
        {-150, 200, -120, 120, {"angle_min to small", "angle_max to large"}},
        {30, 30, -90, 90, {"angle_min greater or equal angle_max"}},
        {150, 10, -90, 90, {"angle_min greater or equal angle_max"}},
        // Clamped first, then compared: 130 becomes no bound of its own.
        {125, 130, -90, 90, {"angle_max to large", "angle_min greater or equal angle_max"}},
        {10, 11, 10, 11, {}},
    };
    // The streamed bounds name the failing case, since every case runs in one test.
    for (const Case& c : cases) {
        const AngleWindow w = checkAngleWindow(c.min, c.max);
        EXPECT_EQ(w.angleMin, c.wantMin) << c.min << " " << c.max;
        EXPECT_EQ(w.angleMax, c.wantMax) << c.min << " " << c.max;
        EXPECT_EQ(w.messages, c.messages) << c.min << " " << c.max;
    }
}

// Time increments come from stamp differences modulo 2^24 ms: stamp 50 after (2^24)-50 gives 100
// ms, or 0.1 s.
TEST(ScanParameters, IncrementsNeverDivideByZeroNorGoNegative) {
    struct Case {
        int count;
        long stamp, previous;
        double wantAngleIncrement, wantTimeIncrement;
    } cases[] = {
        {3, 1234, 0, 0.5, 1.234}, // the first scan: its own stamp
        {3, 1334, 1234, 0.5, 0.1}, {3, 50, (1L << 24) - 50, 0.5, 0.1}, // the stamp wrapped
        {1, 100, 0, 0.0, 0.1},                                         // one value: no increment
        {0, 100, 0, 0.0, 0.1},                                         // none at all
    };
    for (const Case& c : cases) {
        ScanShape shape;
        shape.seq = 7;
        shape.stamp = c.stamp;
        shape.previousStamp = c.previous;
        shape.firstAngle = -0.5;
        // With fewer than two values the span is zero, so the increment must come out 0 rather
        // than divide by count - 1.
        shape.lastAngle = c.count > 1 ? 0.5 : -0.5;
        shape.count = c.count;
        // Distances go in as millimetres and come back as metres: 20 gives 0.02, and 5600 gives
        // 5.6.
        shape.minDistance = 20;
        shape.maxDistance = 5600;
        QVariantMap map;
        map[QStringLiteral("frame_id")] = QString();
        updateScanParameters(map, shape);
        EXPECT_EQ(map.value("seq").toUInt(), 7u);
        EXPECT_DOUBLE_EQ(map.value("stamp").toDouble(), c.stamp * 0.001);
        EXPECT_DOUBLE_EQ(map.value("angle_increment").toDouble(), c.wantAngleIncrement) << c.count;
        EXPECT_TRUE(std::isfinite(map.value("angle_increment").toDouble()));
        EXPECT_NEAR(map.value("time_increment").toDouble(), c.wantTimeIncrement, 1e-12);
        EXPECT_DOUBLE_EQ(map.value("range_min").toDouble(), 0.02);
        EXPECT_DOUBLE_EQ(map.value("range_max").toDouble(), 5.6);
        // Counts frame_id, which was set before the call, among the nine entries.
        EXPECT_EQ(map.size(), 9);
    }
}
