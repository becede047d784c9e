/*
 * Creates the laser range finder unbound, binds it to MyCom's connection on every singleton()
 * call, and unbinds it when its countdown of 10 ticks of 1000 ms runs out; data() turns the latest
 * scan into a JSON object with scalar fields and two number arrays.
 */
#include "MyLaserRangeFinder.h"

#include "MyCom.h"

#include <QJsonArray>
#include <QJsonObject>

using zel::valdrimo::api2::ComId;

MyLaserRangeFinder::MyLaserRangeFinder()
    : LaserRangeFinder(ComId::null()), m_idle(1000, 10, [this] { setComId(ComId::null()); }) {}

MyLaserRangeFinder::~MyLaserRangeFinder() = default;

MyLaserRangeFinder* MyLaserRangeFinder::singleton() {
    MyLaserRangeFinder* laser = Singleton<MyLaserRangeFinder>::singleton();
    // Null before init() or after done(), so only a live instance is bound and re-armed.
    if (laser)
        bindWhileAsked(laser, laser->m_idle);
    return laser;
}

QByteArray MyLaserRangeFinder::data() const {
    // All fields below come from this one readings() call, so they describe the same scan.
    const zel::valdrimo::api2::LaserRangeFinderReadings r = readings();
    // Widens each float to double for QJsonArray; an empty vector gives [].
    auto numbers = [](const std::vector<float>& values) {
        QJsonArray array;
        for (float v : values)
            array.append(double(v));
        return array;
    };
    QJsonObject object;
    object.insert(QStringLiteral("seq"), qint64(r.seq));
    object.insert(QStringLiteral("stamp"), qint64(r.stamp));
    object.insert(QStringLiteral("angle_min"), double(r.angle_min));
    object.insert(QStringLiteral("angle_max"), double(r.angle_max));
    object.insert(QStringLiteral("angle_increment"), double(r.angle_increment));
    object.insert(QStringLiteral("time_increment"), double(r.time_increment));
    object.insert(QStringLiteral("scan_time"), double(r.scan_time));
    object.insert(QStringLiteral("range_min"), double(r.range_min));
    object.insert(QStringLiteral("range_max"), double(r.range_max));
    object.insert(QStringLiteral("ranges"), numbers(r.ranges));
    object.insert(QStringLiteral("intensities"), numbers(r.intensities));
    return toJson(object);
}
