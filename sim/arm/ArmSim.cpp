/*
 * Simulates the arm's USB controller on a byte stream, such as a pseudo-terminal. received()
 * splits incoming bytes into frames using the leading length byte and passes each frame to
 * handle(). handle() updates the counters and the servo targets, replies where the protocol asks,
 * and calls notify(). tick() advances servo motion, sends keep-alives and automatic position
 * reports, and returns when it wants to run next. command() turns text lines into settings,
 * injected faults and a stats readout. The public setters and senders take m_mutex.
 */
#include "sim/arm/ArmSim.h"

#include "zel/grappler/USBProtocol.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace simarm {

namespace proto = zel::grappler::serial;
using proto::USBProtocol;

namespace {

// Steps a second per raw speed step: 0.114 rpm = 0.684 degrees a second, 11.375 steps a degree.
constexpr double stepsPerSecondPerSpeedStep = 0.114 * 6.0 * 11.375;

QString hex(const QByteArray& bytes) {
    // Prints bytes as space-separated hex pairs, such as "0a ff".
    return QString::fromLatin1(bytes.toHex(' '));
}

} // namespace

// Delegates first so that the default servos are marked found before the stream is set.
Arm::Arm(int fd, bool owned) : Arm() {
    setStream(fd, owned);
}

Arm::Arm() {
    for (int i = 0; i < 3; ++i) {
        m_servos[i].found = true; // channel 0, ids 1 to 3
    }
}

Arm::~Arm() {
    stop();
    m_pty.close();
}

bool Arm::openPty(const QString& link, QString* error) {
    // The link is made only when a path is given. Either failure returns false and leaves the
    // error text in error.
    if (!m_pty.open(115200, error) || (!link.isEmpty() && !m_pty.link(link, error))) {
        return false;
    }
    // Hands the master side to the stream with ownership, so the stream closes it.
    setStream(m_pty.takeMaster(), true);
    return true;
}

void Arm::closed() {
    m_pty.close();
}

void Arm::setFound(const QVector<bool>& found) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < zel::grappler::servoCount; ++i) {
        // Missing entries count as not found: with two flags, every servo from index 2 on is
        // absent.
        m_servos[i].found = i < found.size() && found[i];
    }
}

void Arm::setLimits(int index, int cw, int ccw) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // index is not checked, so callers must keep it below servoCount.
    m_servos[index].cwLimit = cw;
    m_servos[index].ccwLimit = ccw;
}

void Arm::setVersion(int major, int minor, int patch) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_major = major;
    m_minor = minor;
    m_patch = patch;
}

void Arm::setKeepAliveMs(int ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Zero or a negative value turns keep-alives off, because tick() sends them only when
    // m_keepAliveUs is above zero.
    m_keepAliveUs = int64_t(ms) * 1000;
}

void Arm::setUpdateMs(int ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The period is at least 1 µs, so an update setting of 0 ms still advances m_nextUpdate in
    // tick().
    m_updateUs = std::max<int64_t>(1, int64_t(ms) * 1000);
}

void Arm::setFrameHook(FrameHook hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

void Arm::shortReports(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The counts add up, and positionsFrame() uses up one per report it alters.
    m_short += count;
}

void Arm::longReports(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_long += count;
}

void Arm::oversizeReports(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_oversize += count;
}

void Arm::sendReport(const QByteArray& frame, const QString& what) {
    // Writes the log line before sending; callers hold m_mutex around the call.
    log().write(QStringLiteral("tx ") + what);
    sendFrame(frame);
}

void Arm::sendError() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The error frame carries the single payload byte 1.
    sendReport(USBProtocol::encodeFrame(proto::id::Error, QByteArray(1, '\x01')),
               QStringLiteral("error"));
}

void Arm::sendStatusTimeout(int channel) {
    std::lock_guard<std::mutex> lock(m_mutex);
    sendReport(USBProtocol::encodeFrame(proto::id::StatusReceiveTimeout,
                                        QByteArray(1, static_cast<char>(channel))),
               QStringLiteral("timeout %1").arg(channel));
}

void Arm::sendStatus(int servoId, int error, const QByteArray& parameters) {
    std::lock_guard<std::mutex> lock(m_mutex);
    sendReport(USBProtocol::encodeStatus(static_cast<quint8>(servoId), static_cast<quint8>(error),
                                         parameters),
               QStringLiteral("status %1 %2").arg(servoId).arg(error));
}

void Arm::sendStorePosition() {
    std::lock_guard<std::mutex> lock(m_mutex);
    QVector<quint16> positions;
    for (const Servo& servo : m_servos) {
        // Fractional positions are rounded to the nearest whole step.
        positions.append(static_cast<quint16>(std::lround(servo.position)));
    }
    sendReport(USBProtocol::encodeStorePosition(positions), QStringLiteral("store"));
}

void Arm::jump(int index, int steps) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Setting target along with position leaves move() nothing to do for this servo.
    m_servos[index].position = steps;
    m_servos[index].target = steps;
}

Arm::Stats Arm::stats() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stats;
}

Arm::Servo Arm::servo(int index) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_servos[index];
}

bool Arm::waitForFrames(int id, int count, int timeoutMs) const {
    // The id is masked to 0..255 so that it stays inside frames.
    return waitFor([=] { return m_stats.frames[id & 0xFF] >= count; }, timeoutMs);
}

bool Arm::waitForTargets(int timeoutMs) const {
    return waitFor(
        [this] {
            return std::all_of(m_servos.begin(), m_servos.end(), [](const Servo& s) {
                // Servos that are not found are ignored, and a gap under one step counts as
                // reached.
                return !s.found || std::fabs(s.position - s.target) < 1.0;
            });
        },
        timeoutMs);
}

bool Arm::noiseMayHold(unsigned char byte) const {
    // Never a plausible frame length: noise is then pushed out byte by byte.
    return byte > proto::length::Max;
}

void Arm::received(const QByteArray& bytes) {
    // Every frame completed by this chunk receives the same timestamp.
    const int64_t usec = sim::nowUsec();
    m_rx.append(bytes);
    while (!m_rx.isEmpty()) {
        // The first byte gives the length of the whole frame, including itself, because the frame
        // is taken as left(length).
        const unsigned int length = static_cast<quint8>(m_rx[0]);
        // A length outside the protocol range cannot start a frame, so one byte is dropped and the
        // scan resyncs on the next one.
        if (length < proto::length::Min || length > proto::length::Max) {
            log().write(QStringLiteral("rx-drop ") + hex(m_rx.left(1)));
            ++m_stats.dropped;
            m_rx.remove(0, 1);
            continue;
        }
        // An incomplete frame stays in m_rx until later bytes complete it.
        if (unsigned(m_rx.size()) < length) {
            return;
        }
        // On a failed check only the first byte is dropped, so a real frame that starts later in
        // the buffer can still be found.
        if (!USBProtocol::isMessageValid(m_rx.constData(), static_cast<unsigned>(m_rx.size()))) {
            log().write(QStringLiteral("rx-drop ") + hex(m_rx.left(1)));
            ++m_stats.dropped;
            m_rx.remove(0, 1);
            continue;
        }
        const QByteArray frame = m_rx.left(int(length));
        m_rx.remove(0, int(length));
        handle(frame, usec);
    }
}

void Arm::handle(const QByteArray& frame, int64_t usec) {
    const int id = static_cast<quint8>(frame[1]);
    log().write(QStringLiteral("rx %1 %2").arg(id).arg(hex(frame)));
    // The id comes from a quint8, so it always indexes within frames.
    ++m_stats.frames[id];
    if (m_hook) {
        // The hook sees every valid frame before any reply is sent.
        m_hook(id, frame, usec);
    }
    const auto byte = [&frame](int i) {
        // Offsets past the end read as 0, so a short frame cannot be read out of bounds.
        return i < frame.size() ? static_cast<quint8>(frame[i]) : 0;
    };
    switch (id) {
    case proto::id::Passthrough: {
        // The servo id sits at offset 6 (protocol 1) or 8 (protocol 2, after FF FF FD 00).
        const bool protocol2 = byte(6) == 0xFD;
        // Replies with a status for the addressed servo, giving error 0 and no parameters.
        sendFrame(USBProtocol::encodeStatus(byte(protocol2 ? 8 : 6), 0, QByteArray()));
        break;
    }
    case proto::id::SetAllPositions: {
        QVector<quint16> positions;
        QVector<quint16> speeds;
        // A frame that fails to decode leaves both the stats and the targets unchanged.
        if (USBProtocol::decodeSetAllPositions(frame, &positions, &speeds)) {
            m_stats.lastPositions = positions;
            m_stats.lastSpeeds = speeds;
            for (int i = 0; i < zel::grappler::servoCount; ++i) {
                // Servos that are not found keep their old target and speed.
                if (m_servos[i].found) {
                    m_servos[i].target = positions[i];
                    m_servos[i].speed = speeds[i];
                }
            }
        }
        break;
    }
    case proto::id::GetDetectedServos: {
        QVector<bool> found;
        for (const Servo& servo : m_servos) {
            found.append(servo.found);
        }
        sendFrame(USBProtocol::encodeDetectedServos(found));
        break;
    }
    case proto::id::EnableAutoUpdate:
        m_stats.autoUpdate = byte(3) != 0;
        break;
    case proto::id::GetAllPositions:
        sendFrame(positionsFrame());
        break;
    case proto::id::EnablePower:
        // Only indexes 0 to 2 are stored; larger values are ignored.
        if (byte(3) < 3) {
            m_stats.power[byte(3)] = byte(4);
        }
        break;
    case proto::id::ToggleTorque:
        ++m_stats.torqueToggles;
        break;
    case proto::id::GetAllAxesLimits: {
        QVector<quint16> cw;
        QVector<quint16> ccw;
        for (const Servo& servo : m_servos) {
            cw.append(static_cast<quint16>(servo.cwLimit));
            ccw.append(static_cast<quint16>(servo.ccwLimit));
        }
        sendFrame(USBProtocol::encodeAllAxesLimits(cw, ccw));
        break;
    }
    case proto::id::ResetDevice:
        // A non-zero byte 3 counts as a bootloader reset. Either kind of reset stops automatic
        // reports.
        ++(byte(3) ? m_stats.bootloaderResets : m_stats.resets);
        m_stats.autoUpdate = false;
        break;
    case proto::id::GetInfo:
        sendFrame(USBProtocol::encodeInfo(m_major, m_minor, m_patch));
        break;
    default:
        break;
    }
    // Runs for every frame, unknown ids included, so waitForFrames() can wake up.
    notify();
}

void Arm::move(int64_t now) {
    // The first call only sets the baseline, so no time has passed and nothing moves.
    if (m_lastMove == 0) {
        m_lastMove = now;
    }
    const double seconds = double(now - m_lastMove) / 1e6;
    m_lastMove = now;
    for (Servo& servo : m_servos) {
        if (!servo.found || servo.position == servo.target) {
            continue;
        }
        const int steps = USBProtocol::decodeSpeed(static_cast<qint16>(servo.speed));
        const double gap = servo.target - servo.position;
        const double reach =
            steps == 0 ? std::fabs(gap) : std::abs(steps) * stepsPerSecondPerSpeedStep * seconds;
        servo.position =
            std::fabs(gap) <= reach ? servo.target : servo.position + (gap > 0 ? reach : -reach);
    }
}

QByteArray Arm::positionsFrame() {
    QVector<quint16> positions;
    QVector<quint16> speeds;
    for (const Servo& servo : m_servos) {
        positions.append(static_cast<quint16>(std::lround(servo.position)));
        const bool moving = std::fabs(servo.position - servo.target) >= 0.5;
        // A servo within half a step of its target reports speed 0.
        speeds.append(moving ? static_cast<quint16>(servo.speed) : 0);
    }
    QByteArray frame = USBProtocol::encodeAllServoPositions(positions, speeds);
    // At most one fault is applied per report, checked in the order short, long, oversize.
    if (m_short > 0) {
        --m_short;
        log().write(QStringLiteral("tx short report"));
        // Re-encodes only 40 bytes of the report, taken from offset 3.
        return USBProtocol::encodeFrame(proto::id::AllServoPositions, frame.mid(3, 40));
    }
    if (m_long > 0) {
        --m_long;
        log().write(QStringLiteral("tx long report"));
        // Re-encodes the whole report from offset 3 with five zero bytes added.
        return USBProtocol::encodeFrame(proto::id::AllServoPositions,
                                        frame.mid(3) + QByteArray(5, '\0'));
    }
    if (m_oversize > 0) {
        --m_oversize;
        log().write(QStringLiteral("tx oversize report"));
        QByteArray oversize = frame + QByteArray(70 - frame.size(), '\0');
        // Pads the frame to 70 bytes and writes 70 into its length byte.
        oversize[0] = 70;
        return oversize;
    }
    return frame;
}

int64_t Arm::tick(int64_t now) {
    move(now);
    if (m_keepAliveUs > 0 && now >= m_nextKeepAlive) {
        sendFrame(QByteArray(USBProtocol::keepAliveMessage, USBProtocol::keepAliveMessageSize));
        m_nextKeepAlive = now + m_keepAliveUs;
    }
    if (m_stats.autoUpdate && now >= m_nextUpdate) {
        sendFrame(positionsFrame());
        m_nextUpdate = now + m_updateUs;
    }
    // Returns the earliest of the next 20 ms motion step, the next keep-alive and the next report.
    // For example, at now = 1,000,000 with an update due at 1,005,000, it returns 1,005,000.
    int64_t next = now + 20000; // motion steps
    if (m_keepAliveUs > 0) {
        next = std::min(next, m_nextKeepAlive);
    }
    if (m_stats.autoUpdate) {
        next = std::min(next, m_nextUpdate);
    }
    return next;
}

QString Arm::command(const QString& line) {
    // simplified() folds runs of whitespace, so "  jump  0 1  5" splits into four words.
    const QStringList words = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty()) {
        return QStringLiteral("error: empty command");
    }
    QString error;
    // When sharedWord() has handled the line, a non-empty error turns the reply into an error.
    if (sharedWord(words, &error)) {
        return error.isEmpty() ? QStringLiteral("ok ") + words[0]
                               : QStringLiteral("error: ") + error;
    }
    const QString& word = words[0];
    QVector<int> n;
    for (int i = 1; i < words.size(); ++i) {
        bool ok = false;
        // Base 0 accepts "0x10" as hex and "010" as octal. A single bad number rejects the whole
        // line.
        n.append(words[i].toInt(&ok, 0));
        if (!ok) {
            return QStringLiteral("error: ") + line;
        }
    }
    const auto arg = [&n](int i, int fallback) { return i < n.size() ? n[i] : fallback; };
    const auto servoIndex = [&n]() {
        // Fewer than two numbers give -1, which the jump check rejects.
        return n.size() >= 2 ? zel::grappler::servoIndex(n[0], n[1]) : -1;
    };
    if (word == QLatin1String("short")) {
        // "short", "long" and "oversize" without a number each alter one report.
        shortReports(arg(0, 1));
    } else if (word == QLatin1String("long")) {
        longReports(arg(0, 1));
    } else if (word == QLatin1String("oversize")) {
        oversizeReports(arg(0, 1));
    } else if (word == QLatin1String("error")) {
        sendError();
    } else if (word == QLatin1String("timeout")) {
        // Without a number the timeout is reported for channel 0.
        sendStatusTimeout(arg(0, 0));
    } else if (word == QLatin1String("status") && n.size() >= 2) {
        QByteArray parameters;
        for (int i = 2; i < n.size(); ++i) {
            // Each number after the first two becomes one parameter byte, truncated to char.
            parameters.append(static_cast<char>(n[i]));
        }
        sendStatus(n[0], n[1], parameters);
    } else if (word == QLatin1String("store")) {
        sendStorePosition();
    } else if (word == QLatin1String("jump") && n.size() == 3 && servoIndex() >= 0 &&
               servoIndex() < zel::grappler::servoCount) {
        jump(servoIndex(), n[2]);
    } else if (word == QLatin1String("keepalive") && n.size() == 1) {
        setKeepAliveMs(n[0]);
    } else if (word == QLatin1String("update") && n.size() == 1) {
        setUpdateMs(n[0]);
    } else if (word == QLatin1String("stats")) {
        const Stats s = stats();
        QStringList positions;
        for (int i = 0; i < zel::grappler::servoCount; ++i) {
            positions.append(QString::number(std::lround(servo(i).position)));
        }
        // The frames figure is the sum over all ids.
        return QStringLiteral("ok frames %1 setpositions %2 autoupdate %3 torque %4 positions %5")
            .arg(std::accumulate(s.frames.begin(), s.frames.end(), 0))
            .arg(s.frames[proto::id::SetAllPositions])
            .arg(s.autoUpdate ? 1 : 0)
            .arg(s.torqueToggles)
            .arg(positions.join(QLatin1Char(',')));
    } else {
        // An unknown word, or a wrong number of arguments, echoes the whole line back as the
        // error.
        return QStringLiteral("error: ") + line;
    }
    return QStringLiteral("ok ") + word;
}

} // namespace simarm
