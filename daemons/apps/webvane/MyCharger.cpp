/*
 * Keeps the two charger objects, numbers 0 and 1, in a file-local table that init() fills and
 * done() empties; data() turns one charger's readings and version into a JSON object.
 */
#include "MyCharger.h"

#include "utils.h"

#include <QJsonObject>

namespace {
MyCharger* s_chargers[2] = {nullptr, nullptr};
}

MyCharger::MyCharger(int number) {
    setChargerNumber(number);
}

MyCharger::~MyCharger() = default;

void MyCharger::init() {
    // Deleting any earlier pair first means a second init() replaces the objects instead of
    // leaking them.
    done();
    s_chargers[0] = new MyCharger(0);
    s_chargers[1] = new MyCharger(1);
}

MyCharger* MyCharger::singleton(int index) {
    // Any other index, negative or 2 and up, gives null rather than reading outside the table.
    return index == 0 || index == 1 ? s_chargers[index] : nullptr;
}

void MyCharger::done() {
    // Each slot is taken by reference so nulling it makes singleton() return null afterwards;
    // deleting a null slot does nothing, so done() before init() has no effect.
    for (MyCharger*& charger : s_chargers) {
        delete charger;
        charger = nullptr;
    }
}

QByteArray MyCharger::data() const {
    // Zero start values give "0.0.0" should version() write none of them.
    int major = 0, minor = 0, patch = 0;
    version(&major, &minor, &patch);
    QJsonObject object;
    object.insert(QStringLiteral("chargerNumber"), chargerNumber());
    object.insert(QStringLiteral("time"), qint64(time()));
    object.insert(QStringLiteral("state_number"), state_number());
    object.insert(QStringLiteral("batteryVoltage"), double(batteryVoltage()));
    object.insert(QStringLiteral("chargingCurrent"), double(chargingCurrent()));
    object.insert(QStringLiteral("bat1temp"), double(bat1temp()));
    object.insert(QStringLiteral("bat2temp"), double(bat2temp()));
    object.insert(QStringLiteral("state"), QString::fromStdString(state()));
    object.insert(QStringLiteral("version"),
                  QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch));
    return toJson(object);
}
