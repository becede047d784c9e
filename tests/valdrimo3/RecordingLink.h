/*
 * Implements every McuLink callback by recording it instead of acting on it. Each callback becomes
 * one line in calls: its name, then its fields separated by spaces. An array is a comma list, and
 * several arrays in one callback are joined by '/'. Only log text goes to logs, so tests compare
 * calls with expected strings and check logs separately.
 */
#pragma once

#include "zel/valdrimo3/mculink/McuLink.h"

#include <QString>
#include <QStringList>

// A link that writes down every callback as one line of text, and every log text.
class RecordingLink : public zel::valdrimo3::mculink::McuLink {
public:
    // One line per callback, in the order received; for example, odometryCb(1, 2, 0.5) records
    // "odometry 1 2 0.5".
    QStringList calls;
    QStringList logs;

    // Emptying both lists lets a later check see only what followed.
    void clear() {
        calls.clear();
        logs.clear();
    }
    // This is a substring match on any line, so part of a log message is enough.
    bool logged(const QString& text) const {
        for (const QString& line : logs) {
            if (line.contains(text)) {
                return true;
            }
        }
        return false;
    }

    void hardwareVersionCb(const char* v) override { add("hw", v); }
    void softwareVersionCb(const char* v) override { add("sw", v); }
    // This is the only callback that writes to logs rather than calls.
    void logCb(const char* text) override { logs << QString::fromLatin1(text); }

    void distanceSensorReadingsCb(const float* v, int n) override { add("distance", list(v, n)); }
    void allMotorSpeedsCb(const int* v, int n) override { add("speeds", list(v, n)); }
    void allMotorPositionsCb(const int* v, int n) override { add("positions", list(v, n)); }
    // With n = 2 this gives a line like "pid 1,2/3,4/5,6".
    void allMotorPidParametersCb(const float* kp, const float* ki, const float* kd,
                                 int n) override {
        add("pid", list(kp, n) + "/" + list(ki, n) + "/" + list(kd, n));
    }
    void odometryCb(float x, float y, float phi) override { add("odometry", x, y, phi); }
    void allMotorCurrentReadingsCb(const float* v, int n) override { add("currents", list(v, n)); }
    void allAnalogInputsCb(const float* v, int n) override { add("analog", list(v, n)); }
    // The mask goes through the template text(), so it prints as a decimal number; a mask of 5
    // gives "digital 5".
    void allDigitalInputsCb(unsigned char m) override { add("digital", m); }
    void bumperCb(bool b) override { add("bumper", b); }
    void powerButtonCb(bool b) override { add("powerbutton", b); }
    void fpgaPowerCb(bool b) override { add("fpga", b); }
    void pwrOkStateCb(bool b) override { add("pwrok", b); }
    void comExpressStatesCb(bool a, bool b, bool c, bool d, bool e) override {
        add("comexpress", a, b, c, d, e);
    }
    void allMotorReadingsCb(const int* s, const int* p, const float* c, int n) override {
        add("readings", list(s, n) + "/" + list(p, n) + "/" + list(c, n));
    }
    void ipAddressCb(unsigned int a, unsigned int m) override { add("ip", a, m); }
    void powerSourceReadingsCb(float v, float c, bool ext, int n, const char* type, bool low,
                               int counter) override {
        add("power", v, c, ext, n, type, low, counter);
    }
    void motorAccelLimitsCb(int m, float lo, float hi) override { add("accel", m, lo, hi); }
    void gyroZAngleCb(float a, float r) override { add("gyro", a, r); }
    // The data bytes become a comma list of eight decimal values, and dlc is kept as a separate
    // field before them.
    void canMsgCb(unsigned short id, unsigned char dlc, const unsigned char* d) override {
        QStringList bytes;
        for (int i = 0; i < 8; ++i) {
            bytes << QString::number(d[i]);
        }
        add("can", id, dlc, bytes.join(','));
    }
    void nrstCb(bool b) override { add("nrst", b); }
    void bootCb(int v) override { add("boot", v); }
    void configResetCb(bool b) override { add("configreset", b); }
    void chargerInfoCb(int c, unsigned int t, float v, float i, float t1, float t2, int s,
                       const char* text) override {
        add("chargerinfo", c, t, v, i, t1, t2, s, text);
    }
    void chargerVersionCb(int c, int a, int b, int d) override {
        add("chargerversion", c, a, b, d);
    }
    void chargerErrorCb(int c, unsigned int t, const char* text) override {
        add("chargererror", c, t, text);
    }
    void batteryMinCb(float v) override { add("batterymin", v); }
    void gyroDataCb(const unsigned int* t, int nt, const float* v, int nv) override {
        add("gyrodata", list(t, nt) + "/" + list(v, nv));
    }
    void gpainCb(int c, float v) override { add("gpain", c, v); }
    void versionBitsCb(bool a, bool b) override { add("versionbits", a, b); }
    void gyroParamCb(float b, float s) override { add("gyroparam", b, s); }
    // Each vector becomes one comma list and one space-separated field; the version strings are
    // joined with commas too.
    void kalmenoChargerInfoCb(QVector<unsigned int> times, QVector<bool> loading,
                              QVector<bool> connected, QVector<bool> ext, QVector<bool> charger,
                              QVector<float> volts, QVector<int> caps, QVector<bool> low,
                              QVector<QString> versions, QString text) override {
        add("kalmeno", list(times.constData(), times.size()),
            list(loading.constData(), loading.size()),
            list(connected.constData(), connected.size()), list(ext.constData(), ext.size()),
            list(charger.constData(), charger.size()), list(volts.constData(), volts.size()),
            list(caps.constData(), caps.size()), list(low.constData(), low.size()),
            QStringList(versions.toList()).join(','), text);
    }
    void motorDebugCb(int m, unsigned int start, int period, QVector<int> speed, QVector<int> set,
                      QVector<float> current, QVector<int> control) override {
        add("motordebug", m, start, period, list(speed.constData(), speed.size()),
            list(set.constData(), set.size()), list(current.constData(), current.size()),
            list(control.constData(), control.size()));
    }
    void infoCb(const char* t) override { add("info", t); }
    void warningCb(const char* t) override { add("warning", t); }
    void errorCb(const char* t) override { add("error", t); }

private:
    static QString text(const char* v) { return QString::fromLatin1(v); }
    static QString text(const QString& v) { return v; }
    // Without this overload a bool would reach the template and print as a number rather than as
    // "1" or "0".
    static QString text(bool v) { return v ? QStringLiteral("1") : QStringLiteral("0"); }
    // QString::number uses its default short format here, so 0.5 becomes "0.5".
    static QString text(float v) { return QString::number(v); }
    template <class T> static QString text(T v) { return QString::number(v); }
    // Gives "1,2,3" for three values; when n is 0 it returns an empty string, so the recorded line
    // ends in a space, as in "speeds ".
    template <class T> static QString list(const T* v, int n) {
        QStringList parts;
        for (int i = 0; i < n; ++i) {
            parts << text(v[i]);
        }
        return parts.join(',');
    }
    // The fold expression appends text(arg) for each argument in order, and the parts are then
    // joined with single spaces into one line.
    template <class... A> void add(const char* name, A... args) {
        QStringList parts{QString::fromLatin1(name)};
        (parts << ... << text(args));
        calls << parts.join(' ');
    }
};
