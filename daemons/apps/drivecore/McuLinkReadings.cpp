// Board replies to signals, log records and actions.
#include "McuLink.h"

#include "zel/valdrimo/daemons/AppendWriter.h"
#include "zel/valdrimo/daemons/Config.h"
#include "zel/valdrimo3/mculink/QtValues.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTextStream>

#include <unistd.h>

using zel::valdrimo::daemons::Config;
using zel::valdrimo3::mculink::assignVector;
using zel::valdrimo3::mculink::toVector;

namespace {
// Gyroscope samples are appended to this file; once it reaches kGyroDataLimit it is moved aside to
// the same path with ".old" added.
const char kGyroDataPath[] = "/tmp/gyrodata";

// The gyroscope dump's own output stream (made once, never destroyed): 1024 pieces at most;
// drops are told in the log, not in the file.
zel::valdrimo::daemons::AppendWriter& gyroDump() {
    // A function-local static is built once, on the first call, in a way C++ makes thread-safe; it
    // is allocated with new and never deleted, so the stream is never destroyed.
    static zel::valdrimo::daemons::AppendWriter* const stream = [] {
        zel::valdrimo::daemons::AppendWriter::Limits limits;
        limits.pieces = 1024;
        limits.notice = false;
        return new zel::valdrimo::daemons::AppendWriter(limits);
    }();
    return *stream;
}
// A file of this size or more is moved aside to ".old" before the next samples.
constexpr qint64 kGyroDataLimit = 10 * 1024 * 1024;
} // namespace

// The key "TYPE" comes before "payload" in the text because QJsonObject sorts its keys and upper
// case sorts first; toJson() with no argument writes the indented form.
QByteArray typedDocument(const QString& type, const QJsonObject& payload) {
    QJsonObject doc;
    doc.insert(QStringLiteral("TYPE"), type);
    doc.insert(QStringLiteral("payload"), payload);
    return QJsonDocument(doc).toJson();
}

// Callers need not have both versions: a version not yet received goes out as an empty string.
void McuLink::sendControllerVersion() {
    QJsonObject payload;
    payload.insert(QStringLiteral("software"), _softwareVersion);
    payload.insert(QStringLiteral("hardware"), _hardwareVersion);
    emit controllerinfo(typedDocument(QStringLiteral("CONTROLLERINFO"), payload));
}

void McuLink::writeVersionRecord() {
    emit log(QStringLiteral("Software version: %1 | Hardware version: %2")
                 .arg(_softwareVersion, _hardwareVersion),
             0);
}

// The document is sent only once both versions are known, but a log record is written on every
// call. Example: hardware "H" comes first, so the log reads "Software version:  | Hardware
// version: H" and nothing is sent; when software comes, both happen.
void McuLink::hardwareVersion(const char* version) {
    _hardwareVersion = QString::fromUtf8(version);
    if (!_softwareVersion.isEmpty())
        sendControllerVersion();
    writeVersionRecord();
}

void McuLink::softwareVersion(const char* version) {
    _softwareVersion = QString::fromUtf8(version);
    if (!_hardwareVersion.isEmpty())
        sendControllerVersion();
    writeVersionRecord();
}

// assignVector refills the member vector, so the storage from the previous tick is reused.
void McuLink::distanceSensorReadingsCb(const float* readings, int count) {
    assignVector(_distanceValues, readings, count);
    emit distanceSensorReadings(_distanceValues);
}

void McuLink::allMotorPidParametersCb(const float* kp, const float* ki, const float* kd,
                                      int count) {
    // Unlike the per-tick readings, these three vectors are built fresh on every call.
    emit allMotorPidParameters(toVector(kp, count), toVector(ki, count), toVector(kd, count));
}

void McuLink::allAnalogInputsCb(const float* values, int count) {
    assignVector(_analogValues, values, count);
    emit allAnalogInputs(_analogValues);
}

// Bit i of the mask becomes input i, always 8 entries; e.g. mask 0x05 gives inputs 0 and 2 true
// and the other six false.
void McuLink::allDigitalInputsCb(unsigned char mask) {
    _digitalValues.resize(8);
    for (int i = 0; i < 8; ++i)
        _digitalValues[i] = (mask >> i) & 1;
    emit allDigitalInputs(_digitalValues);
}

void McuLink::bumperCb(bool on) {
    emit bumper(on);
}

void McuLink::powerButtonCb(bool pressed) {
    emit powerButton(pressed);
}

void McuLink::fpgaPowerCb(bool on) {
    emit fpgaPower(on);
}

void McuLink::pwrOkStateCb(bool high) {
    emit pwrOkState(high);
}

void McuLink::allMotorReadingsCb(const int* speeds, const int* positions, const float* currents,
                                 int count) {
    assignVector(_speedValues, speeds, count);
    assignVector(_positionValues, positions, count);
    assignVector(_currentValues, currents, count);
    // Seconds since the previous readings, from the monotonic clock at which the control thread
    // read them (whenever this thread gets to them).
    float dt = 0.0f;
    // The first readings report dt 0 because _lastReadings still holds the default time_point.
    // Otherwise the gap is truncated to whole milliseconds: replies 99.7 ms apart give 0.099 s.
    if (_lastReadings != DriveClock::time_point{})
        dt = float(std::chrono::duration_cast<std::chrono::milliseconds>(_replyTime - _lastReadings)
                       .count()) *
             0.001f;
    _lastReadings = _replyTime;
    emit allMotorReadings(_speedValues, _positionValues, _currentValues, dt);
}

// The board's address reply is received and ignored.
void McuLink::ipAddressCb(unsigned int, unsigned int) {}

void McuLink::powerSourceReadingsCb(float voltage, float current, bool externalPower, int chargers,
                                    const char* batteryType, bool batteryLow, int shutdownCounter) {
    emit powerSourceReadings(voltage, current, externalPower, chargers,
                             QString::fromLatin1(batteryType), batteryLow, shutdownCounter);
}

void McuLink::motorAccelLimitsCb(int motor, float minAccel, float maxAccel) {
    emit log(QStringLiteral("Motor %1 minaccel=%2  maxaccel=%3")
                 .arg(motor)
                 .arg(double(minAccel))
                 .arg(double(maxAccel)),
             0);
}

void McuLink::gyroZAngleCb(float angle, float rate) {
    emit gyroZAngle(double(angle), double(rate));
}

void McuLink::configResetCb(bool reset) {
    emit log(QStringLiteral("Config request request - Reset=%1").arg(reset ? "yes" : "no"), 0);
    Config* config = Config::singleton();
    const auto value = [config](const char* key, const char* def) {
        const QString d = QString::fromLatin1(def);
        return config ? config->value(QString::fromLatin1(key), d) : d;
    };
    // A missing config or missing key counts as "true". Any other text disables the reset, and
    // this check comes before the reset flag, so the disabled notice is logged even for reset=no.
    if (value("ConfigReset/resetbuttonenabled", "true") != QLatin1String("true")) {
        emit log(QStringLiteral("Config reset disabled in /etc/valdrimo/drivecore.conf"), 0);
        return;
    }
    if (!reset)
        return;
    const QString script =
        value("ConfigReset/script", "/usr/local/bin/restore_default_configuration.sh");
    emit log(QStringLiteral("at -f %1 now").arg(script), 0);
    // The script name is one argument of at, never shell text.
    QProcess::startDetached(QStringLiteral("at"),
                            {QStringLiteral("-f"), script, QStringLiteral("now")});
}

void McuLink::gyroDataCb(const unsigned int* times, int n, const float* values, int m) {
    QByteArray text;
    {
        // The inner scope destroys the stream, which flushes its buffered text into text before
        // the bytes are copied into the piece.
        QTextStream stream(&text);
        // Only as many rows as the shorter of the two arrays are written, so a mismatched count
        // never reads past either array.
        for (int i = 0; i < qMin(n, m); ++i) {
            stream.setFieldWidth(10);
            stream << times[i] << values[i] << "\n";
        }
    }
    // Written by the dump's own stream, never on the board's thread; lost (and counted in the
    // log) when its room is full.
    zel::valdrimo::daemons::AppendPiece piece;
    piece.path = kGyroDataPath;
    piece.bytes = text;
    // The limit minus one is given so that a file of exactly 10 MiB (10485760 bytes, above
    // 10485759) is already moved aside, matching "this size or more".
    piece.moveAsideAbove = kGyroDataLimit - 1;
    // appendData returns how many pieces were dropped; only a nonzero count is logged.
    if (const qint64 dropped = zel::valdrimo::daemons::appendData(gyroDump(), std::move(piece)))
        emit log(zel::valdrimo::daemons::droppedDataText(kGyroDataPath, dropped), 0);
}

void McuLink::gyroParamCb(float bias, float scale) {
    emit log(QStringLiteral("Gyro Bias %1 Scale %2").arg(double(bias)).arg(double(scale)), 0);
}

void McuLink::motorDebugCb(int motor, unsigned int startTime, int interval, QVector<int> speed,
                           QVector<int> setpoint, QVector<float> current, QVector<int> control) {
    const int n = speed.size();
    // The four series must have the same non-empty length; otherwise the whole dump is dropped.
    if (n == 0 || setpoint.size() != n || current.size() != n || control.size() != n)
        return;
    QVector<unsigned int> times(n);
    QVector<float> setpoints(n), speeds(n), currents(n), controls(n);
    for (int i = 0; i < n; ++i) {
        // Sample i lies i tenths of the interval after the start; the product is taken before
        // the division so that no fraction of the interval is lost.
        const qint64 offset = qint64(i) * qint64(interval) / 10;
        times[i] = static_cast<unsigned int>(quint64(startTime) + quint64(offset));
        setpoints[i] = float(setpoint.at(i));
        speeds[i] = float(speed.at(i));
        currents[i] = current.at(i);
        controls[i] = float(control.at(i));
    }
    emit motor_debug(motor, times, setpoints, speeds, currents, controls);
}

void McuLink::infoCb(const char* text) {
    // The link's texts map to log levels: info 2, warning 1, error 0.
    emit log(QString::fromLatin1(text), 2);
}

void McuLink::warningCb(const char* text) {
    emit log(QString::fromLatin1(text), 1);
}

void McuLink::errorCb(const char* text) {
    // While the control thread runs, it owns the link, so clearing is handed to it as a command.
    // Otherwise no thread is using the link, and the main thread clears the transmit buffer
    // itself.
    if (_loop.running()) {
        // The requests are the control thread's: it drops them at its next tick.
        Command c;
        c.kind = Command::Kind::ClearRequests;
        command(c);
    } else {
        _loop.link().clearTXBuffer();
    }
    emit log(QString::fromLatin1(text), 0);
}
