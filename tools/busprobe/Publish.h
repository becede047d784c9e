// `busprobe pub`: the frequency word and the conversion of a topic's data words into the
// arguments of the bus client's publisher. Pure apart from reading the files that some topics
// name; the client glue turns a PubCall into the typed publisher call.
#pragma once

#include "Echo.h"

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVector>

#include <functional>

Q_DECLARE_METATYPE(busprobe::echo::Servo)
Q_DECLARE_METATYPE(QVector<busprobe::echo::Servo>)

namespace busprobe {

// The largest file a publication reads: no bus message carries more.
constexpr qint64 MaxFileBytes = 64 * 1024 * 1024;

// One publisher call with its converted arguments.
struct PubCall {
    QString publisher; // e.g. "set_gyroscope", "set_motor2_setpoint", "start_hotswap"
    QVariantList args; // in the publisher's parameter order; addresses as their text
    QString success;   // line printed when the call returns true; empty: none
    QString failure;   // text printed when it returns false; empty: none
};

struct PubPlan {
    int exitCode = 0; // 1: refused, `message` says why (may be empty)
    QString message;
    QString usage; // the topic's usage text, when it has one
    QVector<PubCall> calls;
};

// Name lookup of the json_message_with_data table: number (0 to 63) to name, empty for none.
using JsonNameLookup = std::function<QString(int)>;

// Converts the data words of `topic` into the calls to make.
PubPlan planPublish(const QString& topic, const QStringList& words, const JsonNameLookup& jsonName);

struct PubTiming {
    bool valid = true; // false: negative or out-of-range frequency
    bool singleShot = true;
    int intervalMs = 100;
};

// The publish timer for a frequency word: 0, "once" or no integer give one publication after
// 100 ms; otherwise a period of 1000 / frequency ms.
PubTiming pubTiming(const QString& frequencyWord);

// The scan0 test data that publishing sends: 512 ranges and intensities.
QVector<float> scanTestRanges();
QVector<float> scanTestIntensities();

} // namespace busprobe
