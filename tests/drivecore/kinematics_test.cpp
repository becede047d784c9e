/*
 * Checks each chassis's velocity projection (vx, vy, omega to wheel rpm) against hand-computed
 * values and its unprojection back to the same velocity. It also checks the singleton's choice of
 * chassis by layout type, the inrange clamp, and checkDriveLayout's refusal of unusable geometry.
 * Projection cases are tables run through one helper that pre-fills the outputs with NaN, so a
 * wheel the chassis never writes can be told apart. The singleton test pairs each init() with
 * done() so every type starts from an empty singleton.
 */
#include "DriveSystem.h"
#include "MecanumDriveSystem.h"
#include "OmniDriveSystem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The omni layout sets base radius rb, wheel radius rw and gear; lr and fr stay at their
// DriveLayout defaults, which the layout check later shows it ignores.
DriveLayout omniLayout() {
    DriveLayout l;
    l.rb = 0.132f;
    l.rw = 0.06f;
    l.gear = 32.0f;
    l.type = Chassis::Omni;
    return l;
}

// The mecanum layout sets the track lr and wheelbase fr instead of rb; its turning lever used
// below is half their sum, 0.535 m.
DriveLayout mecanumLayout() {
    DriveLayout l;
    l.rw = 0.06f;
    l.gear = 32.0f;
    l.lr = 0.52f;
    l.fr = 0.55f;
    l.type = Chassis::Mecanum;
    return l;
}

// k = 60 * 32 / (2 * pi * 0.06)
constexpr double kRim = 5092.958178940651;

struct Wheels {
    float m[4];
};

// Expected values are motor rpm: kRim turns a rim speed in m/s into motor rpm through the 32:1
// gear, so 1 m/s at the rim is about 5093 rpm.
struct ProjectCase {
    const char* name;
    float vx, vy, omega;
    double m0, m1, m2, m3; // expected rpm; m3 is NaN where the chassis does not write it
};

void expectProjection(const DriveSystem& ds, const ProjectCase& c) {
    SCOPED_TRACE(c.name);
    // NaN in every slot lets the check below tell a written wheel from one the chassis left alone.
    Wheels w{{kNan, kNan, kNan, kNan}};
    ds.projectVelocity(&w.m[0], &w.m[1], &w.m[2], &w.m[3], c.vx, c.vy, c.omega);
    const double expected[4] = {c.m0, c.m1, c.m2, c.m3};
    for (int i = 0; i < 4; ++i) {
        if (std::isnan(expected[i]))
            EXPECT_TRUE(std::isnan(w.m[i])) << "motor " << i << " must stay untouched";
        else
            EXPECT_NEAR(w.m[i], expected[i], 1e-3 * std::max(1.0, std::fabs(expected[i])))
                << "motor " << i;
    }
    // And back: the unprojection is the inverse of the projection.
    float vx = kNan, vy = kNan, omega = kNan;
    // An unwritten fourth wheel is passed back as 0 rather than NaN, so the omni unprojection gets
    // a number for an argument it should not depend on.
    ds.unprojectVelocity(&vx, &vy, &omega, w.m[0], w.m[1], w.m[2], std::isnan(w.m[3]) ? 0 : w.m[3]);
    EXPECT_NEAR(vx, c.vx, 1e-5);
    EXPECT_NEAR(vy, c.vy, 1e-5);
    EXPECT_NEAR(omega, c.omega, 1e-5);
}

TEST(Kinematics, OmniProjectsAndUnprojects) {
    const OmniDriveSystem ds(omniLayout());
    const double s = 0.8660254;
    // Turning at 2 rad/s with base radius 0.132 m moves each rim at 0.264 m/s, the same on all
    // three omni wheels.
    const double turn = kRim * 0.132 * 2.0;
    const ProjectCase cases[] = {
        {"still", 0, 0, 0, 0, 0, 0, NAN},
        {"vx only", 1, 0, 0, -s * kRim, 0, s * kRim, NAN},
        {"vy only", 0, 0.5f, 0, 0.25 * kRim, -0.5 * kRim, 0.25 * kRim, NAN},
        {"omega only", 0, 0, 2, turn, turn, turn, NAN},
        {"mixed", -0.3f, 0.2f, -1.0f, kRim * (0.3 * s + 0.1 - 0.132), kRim * (-0.2 - 0.132),
         kRim * (-0.3 * s + 0.1 - 0.132), NAN},
    };
    for (const ProjectCase& c : cases)
        expectProjection(ds, c);
    // Pins the table's first non-zero omni value to a literal, so a slip in kRim or s shows up
    // here as well as in the cases.
    EXPECT_NEAR(-s * kRim, -4410.6, 0.1);
}

TEST(Kinematics, MecanumProjectsAndUnprojects) {
    const MecanumDriveSystem ds(mecanumLayout());
    const double l = 0.5 * 0.52 + 0.5 * 0.55;
    const ProjectCase cases[] = {
        {"still", 0, 0, 0, 0, 0, 0, 0},
        {"vx only", 1, 0, 0, -kRim, kRim, kRim, -kRim},
        {"vy only", 0, 1, 0, kRim, kRim, -kRim, -kRim},
        {"omega only", 0, 0, 1, kRim * l, -kRim * l, kRim * l, -kRim * l},
        {"mixed", 0.2f, -0.1f, 0.5f, kRim * (-0.3 + 0.5 * l), kRim * (0.1 - 0.5 * l),
         kRim * (0.3 + 0.5 * l), -kRim * (0.1 + 0.5 * l)},
    };
    for (const ProjectCase& c : cases)
        expectProjection(ds, c);
}

TEST(Kinematics, SingletonPicksChassisByType) {
    // Types 2 and -1 are outside the named chassis values; only type 1 must produce the mecanum
    // system, and every type must produce some system.
    for (int type : {0, 1, 2, -1}) {
        DriveLayout l = omniLayout();
        l.type = Chassis(type);
        DriveSystem::init(l);
        ASSERT_NE(DriveSystem::singleton(), nullptr);
        // dynamic_cast yields null for any non-mecanum system, which converts to false.
        const bool mecanum = dynamic_cast<MecanumDriveSystem*>(DriveSystem::singleton());
        EXPECT_EQ(mecanum, type == 1) << "type " << type;
        DriveSystem::done();
        EXPECT_EQ(DriveSystem::singleton(), nullptr);
    }
}

TEST(Kinematics, InrangeClampsTable) {
    struct Case {
        float x, max, expected;
    };
    // Each case clamps x into [-max, max]: 1e30 with max 3000 gives 3000, and an infinite max lets
    // -inf through unchanged.
    const Case cases[] = {
        {5, 3, 3},      {-5, 3, -3},         {2, 3, 2},    {-2, 3, -2},
        {3, 3, 3},      {0, 0, 0},           {7, 0, 0},    {kInf, 3, 3},
        {-kInf, 3, -3}, {1e30f, 3000, 3000}, {2, kInf, 2}, {-kInf, kInf, -kInf},
    };
    for (const Case& c : cases)
        EXPECT_EQ(inrange(c.x, c.max), c.expected) << c.x << " within " << c.max;
    // Not a number comes back unchanged; the callers refuse it before it gets here.
    EXPECT_TRUE(std::isnan(inrange(kNan, 3)));
}

// An empty QString means the layout passes; otherwise the message names the bad field, which each
// case looks for.
TEST(Kinematics, LayoutCheckRefusesUndrivableGeometry) {
    EXPECT_EQ(checkDriveLayout(omniLayout()), QString());
    EXPECT_EQ(checkDriveLayout(mecanumLayout()), QString());

    struct Case {
        const char* name;
        int type;
        float DriveLayout::*field;
        float value;
        const char* mentions;
    };
    const Case cases[] = {
        {"omni zero wheel", 0, &DriveLayout::rw, 0, "wheel radius"},
        {"omni negative gear", 0, &DriveLayout::gear, -32, "gear"},
        {"omni nan base", 0, &DriveLayout::rb, kNan, "base radius"},
        {"omni infinite wheel", 0, &DriveLayout::rw, kInf, "wheel radius"},
        {"mecanum zero track", 1, &DriveLayout::lr, 0, "left_to_right_wheel"},
        {"mecanum negative wheelbase", 1, &DriveLayout::fr, -0.5f, "front_to_rear_wheel"},
    };
    for (const Case& c : cases) {
        DriveLayout l = c.type == 1 ? mecanumLayout() : omniLayout();
        // Pointer-to-member assignment changes exactly one field of an otherwise valid layout, so
        // the message can only come from that field.
        l.*c.field = c.value;
        const QString problem = checkDriveLayout(l);
        EXPECT_TRUE(problem.contains(QLatin1String(c.mentions)))
            << c.name << ": " << qPrintable(problem);
    }
    // The chassis only checks the fields it reads.
    DriveLayout omniWithoutTrack = omniLayout();
    omniWithoutTrack.lr = 0;
    EXPECT_EQ(checkDriveLayout(omniWithoutTrack), QString());
    DriveLayout mecanumWithoutBase = mecanumLayout();
    mecanumWithoutBase.rb = 0;
    EXPECT_EQ(checkDriveLayout(mecanumWithoutBase), QString());
}

} // namespace
