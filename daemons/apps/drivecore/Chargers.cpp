// Charger replies: bus signals, the per-charger log files and the Kalmeno unit's document.
#include "McuLink.h"

#include "zel/valdrimo/daemons/AppendWriter.h"

#include <QJsonArray>
#include <QJsonObject>

using zel::valdrimo::daemons::AppendPiece;
using zel::valdrimo::daemons::AppendWriter;

namespace {
constexpr qint64 kChargerLogLimit = 10485760;

bool knownCharger(int charger) {
    return charger >= 0 && charger <= 2;
}

QJsonArray flags(const QVector<bool>& values) {
    QJsonArray a;
    for (bool v : values)
        a.append(v ? 1 : 0);
    return a;
}

// The charger logs' own output stream (made once, never destroyed): a room of 256 KiB and 1024
// lines; drops are told in the log, not in the files.
AppendWriter& chargerLogs() {
    static AppendWriter* const stream = [] {
        AppendWriter::Limits limits;
        limits.bytes = 256 * 1024;
        limits.pieces = 1024;
        limits.notice = false;
        return new AppendWriter(limits);
    }();
    return *stream;
}

// Appended by the charger logs' stream, never on the board's thread: a stalled disk holds up
// nothing; a line that finds the stream's room full (or fails to be written) is lost and counted.
// The file is a regular file only (never through a link or into a FIFO), moved aside to ".old"
// past its size limit, and a new file begins with the header. Returns the record that tells of
// lines lost before, for the log; empty when there is none.
QString appendLine(int charger, const QString& line) {
    AppendPiece piece;
    piece.path = QByteArrayLiteral("/var/log/charger") + QByteArray::number(charger);
    piece.bytes = line.toLatin1();
    piece.moveAsideAbove = kChargerLogLimit;
    piece.header = QByteArrayLiteral("time\tvoltage\tcurrent\ttemp1\ttemp2\tstate\n");
    const QByteArray path = piece.path;
    const qint64 dropped = zel::valdrimo::daemons::appendData(chargerLogs(), std::move(piece));
    return dropped > 0 ? zel::valdrimo::daemons::droppedDataText(path, dropped) : QString();
}
} // namespace

void McuLink::chargerInfoCb(int charger, unsigned int time, float voltage, float current,
                            float temp1, float temp2, int stateNumber, const char* state) {
    if (!knownCharger(charger)) {
        emit log(QStringLiteral("Unknown charger ID %1").arg(charger), 0);
        return;
    }
    const QString text = QString::fromLatin1(state);
    const QString dropped = appendLine(charger, QStringLiteral("%1\t%2\t%3\t%4\t%5\t%6\t\"%7\"\n")
                                                    .arg(time)
                                                    .arg(double(voltage))
                                                    .arg(double(current))
                                                    .arg(double(temp1))
                                                    .arg(double(temp2))
                                                    .arg(stateNumber)
                                                    .arg(text));
    if (!dropped.isEmpty())
        emit log(dropped, 0);
    switch (charger) {
    case 0:
        emit charger0Info(time, voltage, current, temp1, temp2, stateNumber, text);
        break;
    case 1:
        emit charger1Info(time, voltage, current, temp1, temp2, stateNumber, text);
        break;
    default:
        emit charger2Info(time, voltage, current, temp1, temp2, stateNumber, text);
        break;
    }
}

void McuLink::chargerErrorCb(int charger, unsigned int time, const char* message) {
    if (!knownCharger(charger)) {
        emit log(QStringLiteral("Unknown charger ID %1").arg(charger), 0);
        return;
    }
    const QString text = QString::fromLatin1(message);
    const QString dropped =
        appendLine(charger, QStringLiteral("%1\tError: %2\n").arg(time).arg(text));
    if (!dropped.isEmpty())
        emit log(dropped, 0);
    switch (charger) {
    case 0:
        emit charger0Error(time, text);
        break;
    case 1:
        emit charger1Error(time, text);
        break;
    default:
        emit charger2Error(time, text);
        break;
    }
}

void McuLink::chargerVersionCb(int charger, int major, int minor, int patch) {
    switch (charger) {
    case 0:
        emit charger0Version(major, minor, patch);
        break;
    case 1:
        emit charger1Version(major, minor, patch);
        break;
    case 2:
        emit charger2Version(major, minor, patch);
        break;
    default:
        emit log(QStringLiteral("Unknown charger ID %1").arg(charger), 0);
        break;
    }
}

void McuLink::kalmenoChargerInfoCb(QVector<unsigned int> times, QVector<bool> loading,
                                   QVector<bool> connected, QVector<bool> externalPower,
                                   QVector<bool> chargerConnected, QVector<float> voltages,
                                   QVector<int> capacities, QVector<bool> batteryLow,
                                   QVector<QString> versions, QString message) {
    QJsonArray timeTexts;
    for (unsigned int t : times)
        timeTexts.append(QString::number(t));
    QJsonArray voltageValues;
    for (float v : voltages)
        voltageValues.append(double(v));
    QJsonArray capacityValues;
    for (int c : capacities)
        capacityValues.append(c);
    QJsonArray versionTexts;
    for (const QString& v : versions)
        versionTexts.append(v);

    QJsonObject payload;
    payload.insert(QStringLiteral("time"), timeTexts);
    payload.insert(QStringLiteral("accuLoading"), flags(loading));
    payload.insert(QStringLiteral("accuConnected"), flags(connected));
    payload.insert(QStringLiteral("externalPower"), flags(externalPower));
    payload.insert(QStringLiteral("chargerConnected"), flags(chargerConnected));
    payload.insert(QStringLiteral("voltages"), voltageValues);
    payload.insert(QStringLiteral("capacities"), capacityValues);
    payload.insert(QStringLiteral("batteryLow"), flags(batteryLow));
    payload.insert(QStringLiteral("version"), versionTexts);
    payload.insert(QStringLiteral("message"), message);
    emit kalmeno_charger_info(typedDocument(QStringLiteral("KALMENO_CHARGER_INFO"), payload));
}
