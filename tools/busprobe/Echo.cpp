/*
 * Turns the values of each bus message into the text that busprobe echo prints, with one function
 * per topic or topic family. Every text comes from filling a template with parts rendered by num,
 * real, bit and flag. Strings and byte blocks from a message pass through escapedText or
 * escapedDocument first. The functions keep no shared state, so they need no order of calls.
 * writeFileNoFollow is the one function with a side effect: it writes a byte block to a file and
 * removes the file again when the write does not complete.
 */
#include "Echo.h"

#include "Text.h"
#include "zel/valdrimo/daemons/AppendFile.h"
#include "zel/valdrimo/daemons/RegularFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace busprobe::echo {

namespace {

// Decimal rendering for every integer width, since qint64 holds unsigned and int arguments alike:
// 4294967295u prints as 4294967295 and -3 as -3.
QString num(qint64 v) {
    return QString::number(v);
}
// Renders a flag as the digit 1 or 0, the form that the display, output and digital-input texts
// use.
QString bit(bool v) {
    return v ? QStringLiteral("1") : QStringLiteral("0");
}

} // namespace

// Only the size of the program bytes is printed, so 1024 bytes give "upload_program with size
// 1024". The JSON part follows on its own lines, with its line feeds kept.
QString uploadProgram(const QByteArray& jsonData, const QByteArray& data) {
    return fill(QStringLiteral("upload_program with size %1"), {num(data.size())}) +
           QLatin1Char('\n') + escapedDocument(bytesText(jsonData));
}

// The topic comes from the caller and is printed as given, while the format comes from the message
// and is escaped.
QString cameraSettings(const QString& topic, unsigned width, unsigned height,
                       const QString& format) {
    return fill(QStringLiteral("%1: width=%2 height=%3 format=%4"),
                {topic, num(width), num(height), escapedText(format)});
}

QString setCameraControl(const QString& name, int value) {
    return fill(QStringLiteral("set_camera_control\nname=%1\nvalue=%2"),
                {escapedText(name), num(value)});
}

// All values go on a single line after the head, separated by single spaces; an empty vector
// leaves that line empty.
QString cameraCalibration(const QVector<double>& calibration) {
    QStringList parts;
    for (double v : calibration)
        parts << real(v);
    return QStringLiteral("camera0_calibration:\n") + parts.join(QLatin1Char(' '));
}

// The motor number is joined to the topic name, so motor 2 yields motor2_setpoint, followed by the
// speed and the [rpm] unit.
QString motorSetpoint(int motor, float speed) {
    return fill(QStringLiteral("motor%1_setpoint %2[rpm]"), {num(motor), real(speed)});
}

QString motorResetPosition(int motor, int position) {
    return fill(QStringLiteral("motor%1_reset_position %2"), {num(motor), num(position)});
}

QString motorSetpoints(float m0, float m1, float m2) {
    return fill(QStringLiteral("motor_setpoints\nm0=%1[rpm]\nm1=%2[rpm]\nm2=%3[rpm]"),
                {real(m0), real(m1), real(m2)});
}

// The header ends with ":\n" and each row starts with "\n", so an empty line separates the header
// from the first motor row. Only the number of speeds decides how many rows there are.
QString motorReadings(const QVector<float>& speeds, const QVector<int>& positions,
                      const QVector<float>& currents, float timeDelta) {
    QString text = fill(QStringLiteral("motor_readings dt=%1:\n"), {real(timeDelta)});
    // One line per speed; a position or current that the message lacks stays empty.
    for (int i = 0; i < speeds.size(); ++i) {
        // Rows are numbered from 0, so the first speed is shown as M0.
        text += fill(QStringLiteral("\n M%1 vel:%2 pos:%3 current:%4"),
                     {num(i), real(speeds.at(i)),
                      i < positions.size() ? num(positions.at(i)) : QString(),
                      i < currents.size() ? real(currents.at(i)) : QString()});
    }
    return text;
}

QString omnidrive(float vx, float vy, float omega) {
    return fill(QStringLiteral("omnidrive\nvx=%1\nvy=%2\nomega=%3"),
                {real(vx), real(vy), real(omega)});
}

// phi and omega pass through toDegrees to match their [deg] and [deg/s] labels; the other values
// are printed unchanged.
QString odometry(double x, double y, double phi, float vx, float vy, float omega,
                 unsigned sequence) {
    return fill(QStringLiteral("odometry\nx[m]=%1\ny[m]=%2\nphi[deg]=%3\nvx=%4[m/s]\nvy=%5[m/"
                               "s]\nomega=%6[deg/s]\nseq=%7"),
                {real(x), real(y), real(toDegrees(phi)), real(vx), real(vy), real(toDegrees(omega)),
                 num(sequence)});
}

// As in odometry, only the angle passes through toDegrees.
QString setOdometry(double x, double y, double phi) {
    return fill(QStringLiteral("set_odometry\nx[m]=%1\ny[m]=%2\nphi[deg]=%3"),
                {real(x), real(y), real(toDegrees(phi))});
}

// phi passes through toDegrees but errphi does not, so errphi is printed in the unit the message
// carries.
QString pose(double x, double y, double phi, double errx, double erry, double errphi,
             unsigned sequence) {
    return fill(
        QStringLiteral(
            "pose\nx[m]=%1\ny[m]=%2\nphi[deg]=%3\nerrx=%4\nerry=%5\nerrphi=%6\nsequence=%7"),
        {real(x), real(y), real(toDegrees(phi)), real(errx), real(erry), real(errphi),
         num(sequence)});
}

QString northstar(unsigned seq, unsigned room, unsigned numSpots, float x, float y, float theta,
                  unsigned mag0, unsigned mag1) {
    return fill(
        QStringLiteral("northstar\nseq=%1\nroom=%2\nnumSpots=%3\nx=%4\ny=%5\ntheta=%6\n"
                       "magSpot0=%7\nmagSpot1=%8"),
        {num(seq), num(room), num(numSpots), real(x), real(y), real(theta), num(mag0), num(mag1)});
}

// With this factor, a phi of 0.5 is rendered from 28.65 before the "deg" suffix.
QString gyroscope(const QString& topic, double phi, double rate) {
    // The gyroscope texts use 57.3 as their degrees factor.
    return fill(QStringLiteral("%1\nphi=%2deg\nrate=%3deg/s"),
                {topic, real(phi * 57.3), real(rate * 57.3)});
}

// flag chooses between the two words, "on" for true and "off" for false.
QString onOff(const QString& topic, bool enable) {
    return fill(QStringLiteral("%1: %2"), {topic, flag(enable, "on", "off")});
}

// The text is escaped as a document so that its own line feeds survive. Row, column and both clear
// flags share the last line, for example "r=1 c=0 cb=1 ca=0".
QString displayText(const QString& text, unsigned row, unsigned col, bool clearBefore,
                    bool clearAfter) {
    return fill(QStringLiteral("display_text:\n%1\nr=%2 c=%3 cb=%4 ca=%5"),
                {escapedDocument(text), num(row), num(col), bit(clearBefore), bit(clearAfter)});
}

// The board name is escaped, and the version parts print as plain numbers joined by dots.
QString eaVersion(const QString& board, quint16 major, quint16 minor, quint16 patch) {
    return fill(QStringLiteral("ea_version %1 %2.%3.%4"),
                {escapedText(board), num(major), num(minor), num(patch)});
}

QString ip4Address(const QString& topic, const QHostAddress& address, const QHostAddress& netmask) {
    return fill(QStringLiteral("%1: %2 %3"), {topic, address.toString(), netmask.toString()});
}

QString bumper(bool hit) {
    return QStringLiteral("bumper: ") + flag(hit, "hit", "not hit");
}

// The three booleans print as Yes or No. The battery type is the only text taken from the message,
// and it is escaped.
QString battery(float voltage, float current, bool extPower, int numChargers,
                const QString& batteryType, bool batteryLow, int shutdownCounter) {
    return fill(QStringLiteral("Voltage: %1\nCurrent: %2\nExternal power: %3\nNum chargers: "
                               "%4\nBattery type: %5\nBattery low: %6\nBattery shutdown counter: "
                               "%7"),
                {real(voltage), real(current), flag(extPower, "Yes", "No"), num(numChargers),
                 escapedText(batteryType), flag(batteryLow, "Yes", "No"), num(shutdownCounter)});
}

// Label "dout", index 3 and state true give "dout3: 1".
QString indexedOutput(const QString& label, unsigned index, bool state) {
    return fill(QStringLiteral("%1%2: %3"), {label, num(index), bit(state)});
}

// There is one line per state in vector order, and each ends with a line feed. An empty vector
// prints just the head line.
QString outputArray(const QString& head, const QVector<bool>& states) {
    QString text = head + QStringLiteral(":\n");
    for (bool s : states)
        text += bit(s) + QLatin1Char('\n');
    return text;
}

QString trueFalse(const QString& topic, bool value) {
    return topic + QLatin1Char(' ') + flag(value, "true", "false");
}

namespace {

// Each pressure line begins with a line feed, so the result can be appended straight to a head,
// and an empty vector adds nothing.
QString bellows(const QVector<float>& pressures) {
    QString text;
    for (int i = 0; i < pressures.size(); ++i)
        text += fill(QStringLiteral("\nbellows%1=%2bar"), {num(i), real(pressures.at(i))});
    return text;
}

} // namespace

// The stringPots lines follow the bellows lines, and each list is numbered from 0 on its own.
QString vomuReadings(const QVector<float>& pressures, const QVector<float>& stringPots) {
    QString text = QStringLiteral("vomu_readings") + bellows(pressures);
    for (int i = 0; i < stringPots.size(); ++i)
        text += fill(QStringLiteral("\nstringPots%1=%2"), {num(i), real(stringPots.at(i))});
    return text;
}

QString vomuSetPressure(const QVector<float>& pressures) {
    return QStringLiteral("vomu_set_pressure") + bellows(pressures);
}

// Each servo adds three lines that each begin with a line feed, so an empty vector leaves only the
// head.
QString servos(const QString& head, const QVector<Servo>& data) {
    QString text = head;
    for (const Servo& s : data) {
        text += fill(QStringLiteral("\n*** channel=%1 id=%2 found=%3 ***"),
                     {num(s.channel), num(s.id), flag(s.found, "true", "false")});
        text += fill(QStringLiteral("\nangle=%1 speed=%2 error=%3"),
                     {real(s.angle), real(s.speed), num(s.error)});
        text += fill(QStringLiteral("\ncwAxisLimit=%1 ccwAxisLimit=%2"),
                     {real(s.cwAxisLimit), real(s.ccwAxisLimit)});
    }
    return text;
}

QString grapplerSetPower(int line, bool power) {
    return fill(QStringLiteral("grappler_set_power: line=%1 power=%2"),
                {num(line), flag(power, "true", "false")});
}

// Both the publisher and the message are escaped, so a line feed inside a message cannot start a
// new output line.
QString logLine(const QString& publisher, const QString& message) {
    return fill(QStringLiteral("%1: %2"), {escapedText(publisher), escapedText(message)});
}

QString setLogLevel(const QString& publisher, int level) {
    return fill(QStringLiteral("set_log_level %1 %2"), {escapedText(publisher), num(level)});
}

// The payload passes through bytesText and then escapedText, so its control characters are escaped
// rather than printed.
QString customMessage(unsigned id, const QByteArray& data) {
    return fill(QStringLiteral("custom_message\nid=%1\ndata=%2"),
                {num(id), escapedText(bytesText(data))});
}

QString customMessageN(int n, const QByteArray& data) {
    return fill(QStringLiteral("custom_message%1\ndata=%2"),
                {num(n), escapedText(bytesText(data))});
}

// Only the sizes of the two byte blocks are printed, never their contents.
QString kinectDepth(int n, const QByteArray& data, const QByteArray& objectData, unsigned width,
                    unsigned height, unsigned format, unsigned stamp) {
    return fill(QStringLiteral("kinect%1_depth\ndataSize=%2\nobject_data_size=%3\nwidth=%4\n"
                               "height=%5\nformat=%6\nstamp=%7"),
                {num(n), num(data.size()), num(objectData.size()), num(width), num(height),
                 num(format), num(stamp)});
}

QString kinectVideo(int n, const QByteArray& data, unsigned width, unsigned height, unsigned format,
                    unsigned stamp) {
    return fill(
        QStringLiteral("kinect%1_video\ndataSize=%2\nwidth=%3\nheight=%4\nformat=%5\nstamp=%6"),
        {num(n), num(data.size()), num(width), num(height), num(format), num(stamp)});
}

QString kinectTilt(int n, double tilt) {
    return fill(QStringLiteral("kinect%1_tilt %2"), {num(n), real(tilt)});
}

QString kinectAccel(int n, double x, double y, double z) {
    return fill(QStringLiteral("kinect%1_accel %2 %3 %4"), {num(n), real(x), real(y), real(z)});
}

QString processStatus(int id, int state, int errorCode, int exitCode, int exitStatus) {
    return fill(QStringLiteral("process_status\nid: %1\nstate: %2\nerror_code: %3\nexit_code: "
                               "%4\nexit_status: %5"),
                {num(id), num(state), num(errorCode), num(exitCode), num(exitStatus)});
}

// The output bytes are escaped as a single line, unlike jsonBody, which keeps line feeds.
QString processOutput(int id, int channel, const QByteArray& data) {
    return fill(QStringLiteral("process_output\nid: %1\nchannel: %2\ndata: %3"),
                {num(id), num(channel), escapedText(bytesText(data))});
}

QString chargerInfo(int n, unsigned time, float voltage, float current, float bat1temp,
                    float bat2temp, int stateNumber, const QString& state) {
    // The temperature unit carries U+FFFD before the C; the console writes it as "?".
    QString format = QStringLiteral("charger%1_info\n  time: %2s\n  battery voltage: %3V\n  "
                                    "charging current: %4A\n  bat1 temp: %5@C\n  bat2 temp: "
                                    "%6@C\n  state #%7: %8");
    // Because the replacement runs before fill, only the template's two '@' turn into U+FFFD; an
    // '@' in the state text is kept.
    format.replace(QLatin1Char('@'), QChar(0xFFFD));
    return fill(format, {num(n), num(time), real(voltage), real(current), real(bat1temp),
                         real(bat2temp), num(stateNumber), escapedText(state)});
}

QString chargerVersion(int n, int major, int minor, int patch) {
    return fill(QStringLiteral("charger%1_version %2.%3.%4"),
                {num(n), num(major), num(minor), num(patch)});
}

QString chargerError(int n, unsigned time, const QString& message) {
    return fill(QStringLiteral("charger%1_error %2 %3"), {num(n), num(time), escapedText(message)});
}

// The bounds check keeps the index within the three names: 1 gives "gripper_state Open", while -1
// or 3 give "gripper_state Unknown".
QString gripperState(int state) {
    const char* names[] = {"Moving", "Open", "Closed"};
    const QString word =
        state >= 0 && state <= 2 ? QString::fromLatin1(names[state]) : QStringLiteral("Unknown");
    return QStringLiteral("gripper_state ") + word;
}

// Only the byte count of the image is printed, not its pixels.
QString mapText(const QString& topic, const QByteArray& image, int width, int height,
                float resolution, float offsetx, float offsety) {
    return fill(QStringLiteral(
                    "%1\nnumBytes %2\nwidth %3\nheight %4\nresolution %5\noffsetx %6\noffsety %7"),
                {topic, num(image.size()), num(width), num(height), real(resolution), real(offsetx),
                 real(offsety)});
}

// The replacement runs before escaping, so the new line feeds survive as line breaks of the
// document.
QString jsonBody(const QByteArray& jsonData, bool jsnewline) {
    QString body = bytesText(jsonData);
    if (jsnewline)
        body.replace(QStringLiteral("\\r\\n"), QStringLiteral("\n"));
    return escapedDocument(body);
}

// Unlike most texts, this one ends with a line feed.
QString dataInfo(const QString& name, int dataSize) {
    return fill(QStringLiteral("%1 data size:%2\n"), {name, num(dataSize)});
}

// Topic 5 with an empty table name gives zel_valdrimo_rpc_json_message_with_data_topic_5.
QString jsonDataName(int topic, const QString& tableName) {
    if (!tableName.isEmpty())
        return tableName;
    return fill(QStringLiteral("zel_valdrimo_rpc_json_message_with_data_topic_%1"), {num(topic)});
}

// Both '/' and NUL are dropped rather than replaced, so "a/b" becomes "ab". A NUL would end the
// name early once it is encoded for the C file calls.
QString safeFileName(const QString& name) {
    QString safe = name;
    safe.remove(QLatin1Char('/'));
    safe.remove(QChar(0));
    return safe;
}

// The three vectors are read in step up to the shortest length: 3 names, 2 values and 3 units
// print 2 lines.
QString sensors(const QVector<QString>& names, const QVector<float>& values,
                const QVector<QString>& units) {
    QString text = QStringLiteral("sensors\n");
    const int n = std::min({names.size(), values.size(), units.size()});
    for (int i = 0; i < n; ++i)
        text += fill(QStringLiteral("%1 %2%3\n"),
                     {escapedText(names.at(i)), real(values.at(i)), escapedText(units.at(i))});
    return text;
}

// The orientation is printed as given, without the degree conversion used by the pose texts.
QString poseOnMap(const QPointF& position, double orientation) {
    return fill(QStringLiteral("poseOnMap (x, y, r) = (%1, %2, %3)"),
                {real(position.x()), real(position.y()), real(orientation)});
}

QString fleetcomRequest(const QString& message) {
    return QStringLiteral("fleetcom_request: ") + escapedText(message);
}

QString setPidParameters(unsigned motor, float kp, float ki, float kd) {
    return fill(QStringLiteral("set_pid_parameters for motor %1\nkp=%2\nki=%3\nkd=%4"),
                {num(motor), real(kp), real(ki), real(kd)});
}

QString startMotorDebug(int motor) {
    return fill(QStringLiteral("start_motor_debug %1"), {num(motor)});
}

// The line of counts always prints, so a mismatch stays visible. Rows print only when all five
// vectors have the same nonzero length: sizes 10 10 10 9 10, or all empty, give "Size mismatch".
QString motorDebug(int motor, const QVector<unsigned>& times, const QVector<float>& speedSetpoints,
                   const QVector<float>& speeds, const QVector<float>& currents,
                   const QVector<float>& controlPoints) {
    QString text = fill(QStringLiteral("motor_debug %1:"), {num(motor)});
    text += fill(QStringLiteral("\n Num Entries: %1 %2 %3 %4 %5"),
                 {num(times.size()), num(speedSetpoints.size()), num(speeds.size()),
                  num(currents.size()), num(controlPoints.size())});
    const int n = times.size();
    if (n > 0 && speedSetpoints.size() == n && speeds.size() == n && currents.size() == n &&
        controlPoints.size() == n) {
        for (int i = 0; i < n; ++i)
            text += fill(QStringLiteral("\n t:%1 ss:%2 s:%3 c:%4 cp:%5"),
                         {num(times.at(i)), real(speedSetpoints.at(i)), real(speeds.at(i)),
                          real(currents.at(i)), real(controlPoints.at(i))});
    } else {
        text += QStringLiteral("\n Size mismatch");
    }
    return text;
}

// Numbering starts at 1: label AIN with two values gives AIN1 and AIN2. Every line, the head
// included, ends with a line feed.
QString numberedValues(const QString& topic, const QString& label, const QVector<float>& values) {
    QString text = topic + QStringLiteral(":\n");
    for (int i = 0; i < values.size(); ++i)
        text += fill(QStringLiteral("%1%2: %3\n"), {label, num(i + 1), real(values.at(i))});
    return text;
}

// Inputs are numbered from DIN1, one line each.
QString digitalInput(const QVector<bool>& inputs) {
    QString text = QStringLiteral("digital_input:\n");
    for (int i = 0; i < inputs.size(); ++i)
        text += fill(QStringLiteral("DIN%1: %2\n"), {num(i + 1), bit(inputs.at(i))});
    return text;
}

// There is one line per format key, in the map's key order, listing its sizes as WxH with a space
// after each, then one line per control.
QString cameraCapabilities(const QString& cameraName,
                           const QMap<QString, QVector<QSize>>& capabilities,
                           const QStringList& controls) {
    QString list = escapedText(cameraName) + QLatin1Char('\n');
    for (auto it = capabilities.cbegin(); it != capabilities.cend(); ++it) {
        list += escapedText(it.key()) + QLatin1Char(' ');
        for (const QSize& s : it.value())
            list += fill(QStringLiteral("%1x%2 "), {num(s.width()), num(s.height())});
        list += QLatin1Char('\n');
    }
    for (const QString& c : controls)
        list += escapedText(c) + QLatin1Char('\n');
    // This removes the last line feed. With no keys and no controls, it removes the one after the
    // camera name.
    list.chop(1);
    return QStringLiteral("camera0_capabilities:\n") + list;
}

// Only the counts of ranges and intensities are printed. Each parameter value goes through
// QVariant::toString, which gives an empty string for a type it cannot convert.
QString scan(int channel, const QVector<float>& ranges, const QVector<float>& intensities,
             const QVariantMap& parameters) {
    QString text = fill(QStringLiteral("scan%1\nnum ranges %2\nnum intensities %3"),
                        {num(channel), num(ranges.size()), num(intensities.size())});
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        text += fill(QStringLiteral("\n%1 : %2"),
                     {escapedText(it.key()), escapedText(it.value().toString())});
    return text;
}

// Name a, address h and port 9000 give "a h:9000"; an empty address gives "a :9000".
QString peerText(const Peer& peer) {
    return fill(QStringLiteral("%1 %2:%3"),
                {escapedText(peer.name), escapedText(peer.address), num(peer.port)});
}

// Peer lines are joined by line feeds and the last one is chopped, so there is no trailing break.
// With no peers, chop does nothing and the text ends with ":\n".
QString clientSet(const QString& head, const QVector<Peer>& peers) {
    QString list;
    for (const Peer& p : peers)
        list += peerText(p) + QLatin1Char('\n');
    list.chop(1);
    return fill(head + QStringLiteral(":\n%1"), {list});
}

// Unlike clientSet, each peer is preceded by a line feed and the text always ends with one. No
// peers give "clients_connected:" followed by a break.
QString clientsConnected(const QVector<Peer>& peers) {
    QString text = QStringLiteral("clients_connected:");
    for (const Peer& p : peers)
        text += QLatin1Char('\n') + peerText(p);
    return text + QLatin1Char('\n');
}

QString image(unsigned width, unsigned height, const QString& format, int numBytes) {
    return fill(QStringLiteral("image0: width=%1 height=%2 format=%3 numbytes=%4"),
                {num(width), num(height), escapedText(format), num(numBytes)});
}

bool writeFileNoFollow(const QString& path, const QByteArray& bytes) {
    // Never waits, so that a FIFO left at the path cannot hang the run; anything but a regular
    // file is refused.
    const zel::valdrimo::daemons::RegularFile opened = zel::valdrimo::daemons::openRegularFile(
        QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    // A negative descriptor means the open failed or the path was refused; nothing has been
    // written, so nothing is removed.
    const int fd = opened.fd;
    if (fd < 0)
        return false;
    // writeAll reports whether every byte was written.
    bool ok = zel::valdrimo::daemons::writeAll(fd, bytes.constData(), bytes.size());
    // The result of close is checked as well, because some file systems report a write error only
    // at close; a failure here also leads to removal below.
    if (::close(fd) != 0)
        ok = false;
    // A file cut short (a full disk) would pass for the whole value: it goes.
    if (!ok)
        ::unlink(QFile::encodeName(path).constData());
    return ok;
}

} // namespace busprobe::echo
