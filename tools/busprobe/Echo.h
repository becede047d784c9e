// The texts that `busprobe echo` prints for each topic. Pure functions over the message's
// values, so the glue that connects the bus client's signals stays thin.
//
// Every text a message brings from a peer (names, formats, messages, parameters) is printed
// with its control characters escaped (escapedText, Text.h), so none can make a line that
// passes for a record of its own; a document or a display text keeps its line feeds and tabs
// (escapedDocument).
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QPointF>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVector>

namespace busprobe::echo {

// One servo of the arm topics, the fields that the texts show.
struct Servo {
    int channel = 0;
    int id = -1;
    bool found = true;
    double angle = 0;
    double speed = 0;
    int error = 0;
    double cwAxisLimit = 0;
    double ccwAxisLimit = 0;
};

// One bus client as the client-set topics show it.
struct Peer {
    QString name;
    QString address; // empty for a null address
    int port = -1;
};

QString uploadProgram(const QByteArray& jsonData, const QByteArray& data);
// camera0_settings and set_camera0_settings (the topic name heads the line)
QString cameraSettings(const QString& topic, unsigned width, unsigned height,
                       const QString& format);
QString setCameraControl(const QString& name, int value);
QString cameraCalibration(const QVector<double>& calibration);
QString motorSetpoint(int motor, float speed);
QString motorResetPosition(int motor, int position);
QString motorSetpoints(float m0, float m1, float m2);
QString motorReadings(const QVector<float>& speeds, const QVector<int>& positions,
                      const QVector<float>& currents, float timeDelta);
QString omnidrive(float vx, float vy, float omega);
QString odometry(double x, double y, double phi, float vx, float vy, float omega,
                 unsigned sequence);
QString setOdometry(double x, double y, double phi);
QString pose(double x, double y, double phi, double errx, double erry, double errphi,
             unsigned sequence);
QString northstar(unsigned seq, unsigned room, unsigned numSpots, float x, float y, float theta,
                  unsigned mag0, unsigned mag1);
// gyroscope and gyroscope_ext
QString gyroscope(const QString& topic, double phi, double rate);
// emergency_bumper, set_emergency_bumper: "<topic>: on|off"
QString onOff(const QString& topic, bool enable);
QString displayText(const QString& text, unsigned row, unsigned col, bool clearBefore,
                    bool clearAfter);
QString eaVersion(const QString& board, quint16 major, quint16 minor, quint16 patch);
// qx42_ip4address, set_qx42_ip4address
QString ip4Address(const QString& topic, const QHostAddress& address, const QHostAddress& netmask);
QString bumper(bool hit);
QString battery(float voltage, float current, bool extPower, int numChargers,
                const QString& batteryType, bool batteryLow, int shutdownCounter);
// set_digital_output ("dout") and set_relay ("relay")
QString indexedOutput(const QString& label, unsigned index, bool state);
// set_digital_output_array ("digital output array") and set_relay_array ("relay array")
QString outputArray(const QString& head, const QVector<bool>& states);
// set_shutdown, power_button, request_shutdown: "<topic> true|false"
QString trueFalse(const QString& topic, bool value);
QString vomuReadings(const QVector<float>& pressures, const QVector<float>& stringPots);
QString vomuSetPressure(const QVector<float>& pressures);
// the grappler vector topics: the head, then three lines per servo
QString servos(const QString& head, const QVector<Servo>& data);
QString grapplerSetPower(int line, bool power);
QString logLine(const QString& publisher, const QString& message);
QString setLogLevel(const QString& publisher, int level);
QString customMessage(unsigned id, const QByteArray& data);
QString customMessageN(int n, const QByteArray& data);
QString kinectDepth(int n, const QByteArray& data, const QByteArray& objectData, unsigned width,
                    unsigned height, unsigned format, unsigned stamp);
QString kinectVideo(int n, const QByteArray& data, unsigned width, unsigned height, unsigned format,
                    unsigned stamp);
QString kinectTilt(int n, double tilt);
QString kinectAccel(int n, double x, double y, double z);
QString processStatus(int id, int state, int errorCode, int exitCode, int exitStatus);
QString processOutput(int id, int channel, const QByteArray& data);
QString chargerInfo(int n, unsigned time, float voltage, float current, float bat1temp,
                    float bat2temp, int stateNumber, const QString& state);
QString chargerVersion(int n, int major, int minor, int patch);
QString chargerError(int n, unsigned time, const QString& message);
QString gripperState(int state);
// map, mapPlanner and mapPlannerEdited
QString mapText(const QString& topic, const QByteArray& image, int width, int height,
                float resolution, float offsetx, float offsety);

// JSON topics: the body as printed (UTF-8 up to the first zero byte; with `jsnewline` the
// written-out "\r\n" pairs become line breaks; escaped as a document).
QString jsonBody(const QByteArray& jsonData, bool jsnewline);
// Info line of the JSON topics with a data block.
QString dataInfo(const QString& name, int dataSize);
// Name of a json_message_with_data topic: the library's name, else a numbered one.
QString jsonDataName(int topic, const QString& tableName);
// A name from a topic table made safe as a file name: path separators removed.
QString safeFileName(const QString& name);

QString sensors(const QVector<QString>& names, const QVector<float>& values,
                const QVector<QString>& units);
QString poseOnMap(const QPointF& position, double orientation);
QString fleetcomRequest(const QString& message);
QString setPidParameters(unsigned motor, float kp, float ki, float kd);
QString startMotorDebug(int motor);
QString motorDebug(int motor, const QVector<unsigned>& times, const QVector<float>& speedSetpoints,
                   const QVector<float>& speeds, const QVector<float>& currents,
                   const QVector<float>& controlPoints);
// analog_input ("AIN") and distance_sensors ("IR")
QString numberedValues(const QString& topic, const QString& label, const QVector<float>& values);
QString digitalInput(const QVector<bool>& inputs);
QString cameraCapabilities(const QString& cameraName,
                           const QMap<QString, QVector<QSize>>& capabilities,
                           const QStringList& controls);
QString scan(int channel, const QVector<float>& ranges, const QVector<float>& intensities,
             const QVariantMap& parameters);
QString peerText(const Peer& peer);
// the *_info client-set topics under their head
QString clientSet(const QString& head, const QVector<Peer>& peers);
QString clientsConnected(const QVector<Peer>& peers);
QString image(unsigned width, unsigned height, const QString& format, int numBytes);

// Creates or empties the file and writes all bytes; never follows a symbolic link at `path` and
// writes only into a regular file. False when the file cannot be opened or written whole; a file
// written in part is removed.
bool writeFileNoFollow(const QString& path, const QByteArray& bytes);

} // namespace busprobe::echo
