/*
 * Builds and holds the chassis' velocity projection. make() returns a mecanum system when the
 * layout's type is Mecanum and an omni one for any other type. init(), singleton() and done() keep
 * one such object behind a process-wide pointer: init() replaces it, and done() deletes it.
 * checkDriveLayout() tests, before use, the fields that the chosen chassis reads, and
 * rimFactor()/inverseRimFactor() give subclasses the conversion between rim speed and motor rpm.
 */
#include "DriveSystem.h"

#include "MecanumDriveSystem.h"
#include "OmniDriveSystem.h"

#include <cmath>

namespace {
constexpr double kPi = 3.141592653589793;

bool positive(float v) {
    return std::isfinite(v) && v > 0.0f;
}
} // namespace

DriveSystem* DriveSystem::_impl = nullptr;

float inrange(float x, float max) {
    if (x > max)
        return max;
    return -max > x ? -max : x;
}

QString checkDriveLayout(const DriveLayout& layout) {
    auto bad = [](const char* name, float v) {
        return QStringLiteral("Drive layout: %1 must be a positive number, not %2")
            .arg(QLatin1String(name))
            .arg(double(v));
    };
    if (!positive(layout.rw))
        return bad("wheel radius", layout.rw);
    if (!positive(layout.gear))
        return bad("gear", layout.gear);
    // Only a Mecanum layout has lr and fr checked; every other type is checked for rb alone.
    if (layout.type == Chassis::Mecanum) {
        if (!positive(layout.lr))
            return bad("left_to_right_wheel", layout.lr);
        if (!positive(layout.fr))
            return bad("front_to_rear_wheel", layout.fr);
    } else if (!positive(layout.rb)) {
        return bad("base radius", layout.rb);
    }
    return QString();
}

DriveSystem::DriveSystem(const DriveLayout& layout) : _layout(layout) {}

DriveSystem::~DriveSystem() = default;

// Motor rpm per m/s of rim speed: one wheel turn is 2π·rw metres and 60·gear motor rpm. With rw
// 0.06 and gear 32 this gives 1920 / 0.377 ≈ 5093 rpm per m/s; inverseRimFactor() is its
// reciprocal, ≈ 0.000196.
float DriveSystem::rimFactor() const {
    const float rpmPerTurn = 60.0f * _layout.gear;
    return float(double(rpmPerTurn) / (double(_layout.rw) * 2 * kPi));
}

float DriveSystem::inverseRimFactor() const {
    const float rpmPerTurn = 60.0f * _layout.gear;
    return float(double(_layout.rw) * 2 * kPi / double(rpmPerTurn));
}

std::unique_ptr<DriveSystem> DriveSystem::make(const DriveLayout& layout) {
    if (layout.type == Chassis::Mecanum)
        return std::make_unique<MecanumDriveSystem>(layout);
    return std::make_unique<OmniDriveSystem>(layout);
}

// The previous object, if any, is deleted first, so the pointer never leaves one behind.
void DriveSystem::init(const DriveLayout& layout) {
    done();
    _impl = make(layout).release();
}

DriveSystem* DriveSystem::singleton() {
    return _impl;
}

void DriveSystem::done() {
    delete _impl;
    _impl = nullptr;
}
