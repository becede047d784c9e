/*
 * Tests the drive settings read from configuration keys, the check that refuses limits the wheels
 * cannot hold, the speed ramp, and the odometry math. Each is a plain function fed a lookup from
 * key and default to value, with no file and no process. A setting is read first and then checked,
 * and an empty problem text means it was accepted.
 */
#include "ControlSettings.h"
#include "OdometryMath.h"

#include <gtest/gtest.h>

#include <QMap>
#include <cmath>
#include <limits>

namespace {

constexpr double kPi = 3.141592653589793;

// Captures the map by value, so the lookup outlives its argument. A key missing from the map
// yields the caller's default, so an empty map yields every default.
ConfigLookup lookupIn(const QMap<QString, QString>& values) {
    return [values](const QString& key, const QString& def) { return values.value(key, def); };
}

// The defaults must also pass checkControlSettings, which returns an empty text for accepted
// settings.
TEST(ControlSettings, DefaultsGiveTheDesignRampsAndLimits) {
    ControlSettings s;
    readControlSettings(lookupIn({}), &s);
    EXPECT_FLOAT_EQ(s.speedFactor, 1.0f);
    EXPECT_FLOAT_EQ(s.velocityAccel, 0.004f); // 0.2 m/s^2 at 50 ticks per second
    EXPECT_FLOAT_EQ(s.velocityDeaccel, 0.004f);
    EXPECT_FLOAT_EQ(s.rotAccel, float(90 * 0.0175 / 50));
    EXPECT_FLOAT_EQ(s.vxMax, 0.8f);
    EXPECT_FLOAT_EQ(s.vyMax, 0.8f);
    EXPECT_FLOAT_EQ(s.omegaMax, 3.15f);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s.maxRpm[i], 3000.0f);
        EXPECT_EQ(s.minAccel[i], -12000.0f);
        EXPECT_EQ(s.maxAccel[i], 12000.0f);
    }
    EXPECT_EQ(s.realtimePriority, 50);
    EXPECT_EQ(checkControlSettings(s), QString());
}

// Names are matched exactly. "normal", "Slow" and "fast" leave the factor as it stood before
// reading.
TEST(ControlSettings, SpeedNamesAreExactAndUnknownNamesKeepTheFactor) {
    const struct {
        const char* name;
        float before, after;
    } cases[] = {
        {"medium", 1.0f, 0.75f}, {"slow", 1.0f, 0.5f}, {"snake", 1.0f, 0.25f},
        {"normal", 0.5f, 0.5f},  {"Slow", 1.0f, 1.0f}, {"fast", 0.25f, 0.25f},
    };
    for (const auto& c : cases) {
        ControlSettings s;
        s.speedFactor = c.before;
        readControlSettings(lookupIn({{"omnidrive/speed", c.name}}), &s);
        EXPECT_EQ(s.speedFactor, c.after) << c.name;
    }
}

// With General/drivesystem=mecanum, motor 3's acceleration limits come from the Motor0 keys and
// its own keys are ignored. Without that key, Motor3's own values are used.
TEST(ControlSettings, MecanumTakesMotorZeroAccelLimitsForMotorThree) {
    const QMap<QString, QString> conf{{"Motor0/minaccel", "-500"},
                                      {"Motor0/maxaccel", "600"},
                                      {"Motor3/minaccel", "-1"},
                                      {"Motor3/maxaccel", "1"}};
    ControlSettings omni;
    readControlSettings(lookupIn(conf), &omni);
    EXPECT_EQ(omni.minAccel[3], -1.0f);
    EXPECT_EQ(omni.maxAccel[3], 1.0f);

    QMap<QString, QString> mecanumConf = conf;
    mecanumConf.insert("General/drivesystem", "mecanum");
    ControlSettings mecanum;
    readControlSettings(lookupIn(mecanumConf), &mecanum);
    EXPECT_EQ(mecanum.minAccel[3], -500.0f);
    EXPECT_EQ(mecanum.maxAccel[3], 600.0f);
}

// Each row sets one key and leaves every other at its default. A refused value must give a problem
// text that names that key. For example, maxrpm is accepted up to 32767 and refused from 32768,
// and nan, inf and negatives are refused.
TEST(ControlSettings, CheckRefusesLimitsThatCannotHoldTheWheels) {
    const struct {
        const char* key;
        const char* value;
        bool accepted;
    } cases[] = {
        {"Motor2/maxrpm", "32767", true},
        {"Motor2/maxrpm", "0", true}, // holds the motor, as configured
        {"Motor2/maxrpm", "32768", false},
        {"Motor2/maxrpm", "-1", false},
        {"Motor0/maxrpm", "nan", false},
        {"Motor3/maxrpm", "inf", false},
        {"omnidrive/vxmax", "-0.1", false},
        {"omnidrive/vymax", "inf", false},
        {"omnidrive/omegamax", "-90", false},
        {"omnidrive/velocityaccel", "-0.2", false},
        {"omnidrive/rotdeaccel", "nan", false},
        {"omnidrive/velocitydeaccel", "0", false}, // the robot would never slow down
        {"omnidrive/rotaccel", "0,5", false},      // no number
        {"Odometry/publish_rate", "-1", false},
        {"Odometry/publish_rate", "0", true}, // each new value once
        {"omnidrive/vxmax", "fast", true},    // no number reads as 0: the robot stands
        {"Realtime/priority", "off", true},
        {"Realtime/priority", "1", true},
        {"Realtime/priority", "99", true},
        {"Realtime/priority", "0", false}, // off is said so, not with a number
        {"Realtime/priority", "100", false},
        {"Realtime/priority", "high", false},
    };
    for (const auto& c : cases) {
        ControlSettings s;
        readControlSettings(lookupIn({{c.key, c.value}}), &s);
        const QString problem = checkControlSettings(s);
        EXPECT_EQ(problem.isEmpty(), c.accepted) << c.key << "=" << c.value;
        if (!c.accepted) {
            EXPECT_TRUE(problem.contains(QLatin1String(c.key))) << qPrintable(problem);
        }
    }
}

// up applies whenever the value increases and down whenever it decreases, whatever its sign. A
// step that would pass the target is cut at the target: 0.398 plus 0.004 would give 0.402, so the
// result is 0.4.
TEST(Ramp, StepsUseTheDirectionOfChangeAndNeverPassTheTarget) {
    const float up = 0.004f, down = 0.01f;
    const struct {
        float current, target, expected;
    } cases[] = {
        {0.0f, 0.4f, 0.004f},   // rising from standstill
        {0.3f, 0.0f, 0.29f},    // positive speed falling: deaccel
        {-0.3f, 0.0f, -0.296f}, // negative speed coming back to 0 rises: accel
        {0.0f, -0.4f, -0.01f},  // falling below 0: deaccel
        {0.398f, 0.4f, 0.4f},   // last step lands on the target
        {0.005f, 0.0f, 0.0f},   // and from above too
        {0.4f, 0.4f, 0.4f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(rampToward(c.current, c.target, up, down), c.expected)
            << c.current << " -> " << c.target;
}

// At 0.004 per tick, 0.4 takes 100 steps. The cap of 1000 ticks ends the loop if the ramp never
// lands exactly on the target, and the tolerance of one tick allows for float rounding.
TEST(Ramp, DefaultAccelReachesPointFourInAboutTwoSeconds) {
    float v = 0.0f;
    int ticks = 0;
    while (v < 0.4f && ticks < 1000) {
        v = rampToward(v, 0.4f, 0.004f, 0.004f);
        ++ticks;
    }
    EXPECT_EQ(v, 0.4f);
    EXPECT_NEAR(ticks, 100, 1);
}

// Results lie in [-pi, pi), so pi itself maps to -pi. For example, 1000.5 less 318 pi comes to
// about 1.47.
TEST(Odometry, WrapAngleTable) {
    const struct {
        double in, out;
    } cases[] = {
        {0.0, 0.0},
        {3.5, 3.5 - 2 * kPi},
        {kPi, -kPi},
        {-kPi, -kPi},
        {-3.5, 2 * kPi - 3.5},
        {7.0, 7.0 - 2 * kPi},
        {-20.0, -20.0 + 6 * kPi},
        {1000.5, 1000.5 - 318 * kPi},
    };
    for (const auto& c : cases) {
        const double w = wrapAngle(c.in);
        EXPECT_NEAR(w, c.out, 1e-9) << c.in;
        EXPECT_GE(w, -kPi);
        EXPECT_LT(w, kPi);
    }
}

TEST(Odometry, WrapAngleOfHugeValuesIsImmediateAndInRange) {
    // A loop subtracting 2 pi would never finish on these (or take years).
    for (double huge : {1e18, -1e18, 1e300, -std::numeric_limits<double>::max()}) {
        const double w = wrapAngle(huge);
        EXPECT_GE(w, -kPi) << huge;
        EXPECT_LT(w, kPi) << huge;
    }
    // NaN passes through as NaN rather than being forced into range.
    EXPECT_TRUE(std::isnan(wrapAngle(std::nan(""))));
}

// As called here, the arguments after the pose are forward speed, sideways speed, turn rate and
// time step. For example, 0.5 forward for 0.02 gives x = 0.01.
TEST(Odometry, IntegrationFollowsTheHeading) {
    Pose ahead;
    integratePose(&ahead, 0.5f, 0.0f, 0.0f, 0.02f);
    EXPECT_NEAR(ahead.x, 0.01, 1e-9);
    EXPECT_DOUBLE_EQ(ahead.y, 0.0);

    Pose left;
    left.phi = kPi / 2;
    integratePose(&left, 0.5f, 0.0f, 0.0f, 1.0f);
    EXPECT_NEAR(left.x, 0.0, 1e-12);
    EXPECT_NEAR(left.y, 0.5, 1e-12);

    // Sideways at phi 0 moves along y; the heading turns before the step is taken.
    Pose side;
    integratePose(&side, 0.0f, 0.2f, 0.0f, 1.0f);
    EXPECT_NEAR(side.y, 0.2, 1e-7);
    Pose turning;
    integratePose(&turning, 1.0f, 0.0f, float(kPi / 2), 1.0f);
    EXPECT_NEAR(turning.phi, kPi / 2, 1e-6);
    EXPECT_NEAR(turning.x, 0.0, 1e-6);
    EXPECT_NEAR(turning.y, 1.0, 1e-6);
}

} // namespace
