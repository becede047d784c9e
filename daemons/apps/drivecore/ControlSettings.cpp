/*
 * Reads the drive settings through a ConfigLookup into ControlSettings, turning per-second ramp
 * rates into per-tick steps and degrees into radians. checkControlSettings then refuses the first
 * unusable field with a text naming its key, and rampToward is the single ramp step the tick
 * applies. Reading never fails by itself: bad text becomes 0, NaN or -1, so the check must follow
 * the read to catch it.
 */
#include "ControlSettings.h"

#include <algorithm>
#include <cmath>

namespace {
double number(const ConfigLookup& value, const QString& key, const char* def) {
    return value(key, QLatin1String(def)).toDouble();
}

// A ramp step that is no number (a decimal comma, a stray "=") becomes NaN, so that the check
// refuses it instead of a robot whose ramp never moves.
double step(const ConfigLookup& value, const char* key, const char* def) {
    bool ok = false;
    const double v = value(QLatin1String(key), QLatin1String(def)).toDouble(&ok);
    return ok ? v : std::nan("");
}

// NaN and infinities fail isfinite; 0 passes, so a maximum of 0 is usable.
bool usableMaximum(float v) {
    return std::isfinite(v) && v >= 0.0f;
}
} // namespace

void readControlSettings(const ConfigLookup& value, ControlSettings* s) {
    // "normal" and any unknown name match no branch and leave speedFactor untouched.
    const QString speed = value(QStringLiteral("omnidrive/speed"), QStringLiteral("normal"));
    if (speed == QLatin1String("medium"))
        s->speedFactor = 0.75f;
    else if (speed == QLatin1String("slow"))
        s->speedFactor = 0.5f;
    else if (speed == QLatin1String("snake"))
        s->speedFactor = 0.25f;

    // With the 20 ms tick kTicksPerSecond is 50, so velocityaccel 0.2 becomes 0.004 m/s per tick,
    // and rotaccel 90 becomes 90 × 0.0175 / 50 = 0.0315 rad per tick; NaN stays NaN through the
    // division.
    s->velocityAccel = float(step(value, "omnidrive/velocityaccel", "0.2") / kTicksPerSecond);
    s->velocityDeaccel = float(step(value, "omnidrive/velocitydeaccel", "0.2") / kTicksPerSecond);
    s->rotAccel = float(step(value, "omnidrive/rotaccel", "90") * kDegToRad / kTicksPerSecond);
    s->rotDeaccel = float(step(value, "omnidrive/rotdeaccel", "90") * kDegToRad / kTicksPerSecond);
    s->vxMax = float(number(value, "omnidrive/vxmax", "0.8"));
    s->vyMax = float(number(value, "omnidrive/vymax", "0.8"));
    s->omegaMax = float(number(value, "omnidrive/omegamax", "180") * kDegToRad);
    for (int i = 0; i < kMotorCount; ++i)
        s->maxRpm[i] = float(number(value, QStringLiteral("Motor%1/maxrpm").arg(i), "3000"));

    s->odometryPublishRate =
        value(QStringLiteral("Odometry/publish_rate"), QStringLiteral("50")).toInt();

    // Trimmed, so " off " counts as off; "0" or "120" parse but fall outside 1 to 99 and give -1,
    // which checkControlSettings refuses.
    const QString priority =
        value(QStringLiteral("Realtime/priority"), QString::number(kDefaultRealtimePriority))
            .trimmed();
    bool ok = false;
    const int n = priority.toInt(&ok);
    if (priority == QLatin1String("off"))
        s->realtimePriority = 0;
    else
        s->realtimePriority = ok && n >= 1 && n <= 99 ? n : -1;

    const bool mecanum = value(QStringLiteral("General/drivesystem"), QStringLiteral("omni")) ==
                         QLatin1String("mecanum");
    for (int i = 0; i < kMotorCount; ++i) {
        s->minAccel[i] =
            value(QStringLiteral("Motor%1/minaccel").arg(i), QStringLiteral("-12000")).toFloat();
        s->maxAccel[i] =
            value(QStringLiteral("Motor%1/maxaccel").arg(i), QStringLiteral("12000")).toFloat();
        // Motor 0's limits were read in the first pass, so the last motor can copy them here,
        // discarding what its own keys gave.
        if (i == kMotorCount - 1 && mecanum) {
            s->minAccel[i] = s->minAccel[0];
            s->maxAccel[i] = s->maxAccel[0];
        }
    }
}

QString checkControlSettings(const ControlSettings& s) {
    struct Named {
        const char* key;
        float value;
    };
    // A step of 0 would hold the velocity where it is: a robot that never slows down.
    const Named steps[] = {
        {"omnidrive/velocityaccel", s.velocityAccel},
        {"omnidrive/velocitydeaccel", s.velocityDeaccel},
        {"omnidrive/rotaccel", s.rotAccel},
        {"omnidrive/rotdeaccel", s.rotDeaccel},
    };
    // Written as a negation so that NaN, for which every comparison is false, fails as well.
    for (const Named& m : steps) {
        if (!(std::isfinite(m.value) && m.value > 0.0f))
            return QStringLiteral("%1 must be a number above 0").arg(QLatin1String(m.key));
    }
    const Named maxima[] = {
        {"omnidrive/vxmax", s.vxMax},
        {"omnidrive/vymax", s.vyMax},
        {"omnidrive/omegamax", s.omegaMax},
    };
    for (const Named& m : maxima) {
        if (!usableMaximum(m.value))
            return QStringLiteral("%1 must be a number of at least 0").arg(QLatin1String(m.key));
    }
    for (int i = 0; i < kMotorCount; ++i) {
        if (!usableMaximum(s.maxRpm[i]) || s.maxRpm[i] > 32767.0f)
            return QStringLiteral("Motor%1/maxrpm must be a number from 0 to 32767, not %2")
                .arg(i)
                .arg(double(s.maxRpm[i]));
    }
    if (s.odometryPublishRate < 0)
        return QStringLiteral("Odometry/publish_rate must be 0 or more milliseconds, not %1")
            .arg(s.odometryPublishRate);
    if (s.realtimePriority < 0)
        return QStringLiteral("Realtime/priority must be off or a number from 1 to 99");
    return QString();
}

float rampToward(float current, float target, float accel, float deaccel) {
    if (target >= current)
        return std::min(current + accel, target);
    return std::max(current - deaccel, target);
}
