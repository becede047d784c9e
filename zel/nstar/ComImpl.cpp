#include "zel/nstar/ComImpl.h"

#include "zel/nstar/Com.h"
#include "zel/serialport/SerialPortException.h"

#include <cmath>

namespace zel {
namespace nstar {

namespace {
constexpr unsigned readTimeoutMs = 1000;
constexpr unsigned long joinMs = 1000;
constexpr unsigned speeds[] = {1200, 115200};
} // namespace

ComImpl::ComImpl(Com* com) : _com(com) {}

ComImpl::~ComImpl() {
    close();
    // Never destroy a running thread: it may sit in a read for up to a few read time-outs.
    _running = false;
    wait();
}

void ComImpl::error(const std::string& text) {
    _com->reportError(text.c_str());
}

bool ComImpl::send(const Bytes& frame) {
    return _port.write(frame.data(), static_cast<unsigned>(frame.size())) ==
           static_cast<int>(frame.size());
}

bool ComImpl::readAnswer(unsigned char* buffer, size_t length) {
    return _port.read(buffer, static_cast<unsigned>(length)) == static_cast<int>(length);
}

bool ComImpl::open(const QString& device) {
    const std::string path = device.toStdString();
    for (unsigned speed : speeds) {
        _port.close();
        try {
            _port.open(path, speed, readTimeoutMs);
        } catch (const zel::serialport::SerialPortException& e) {
            error(e.what());
            error("Failed connecting to " + path + " with speed " + std::to_string(speed) +
                  " baud");
            continue;
        }
        _port.flush(); // whatever an earlier session left on the line
        bool good = false;
        unsigned char answer[4];
        if (!send(getVersionFrame())) {
            error("Error sending get version");
        } else if (!readAnswer(answer, sizeof answer)) {
            error("Error reading 4 bytes as answer to get version");
        } else {
            const std::string problem = validate(answer, sizeof answer, sizeof answer);
            if (problem.empty()) {
                _version = answer[3];
                good = true;
            } else {
                error(problem);
            }
        }
        if (!good) {
            error("Failed connecting to " + path + " with speed " + std::to_string(speed) +
                  " baud");
            continue;
        }
        if (speed < 115200) {
            send(baudRateFrame(115200));
            QThread::msleep(500);
            continue;
        }
        _port.setReadTimeout(readTimeoutMs);
        return sendCeilingCal();
    }
    _port.close();
    return false;
}

bool ComImpl::isOpen() const {
    return _port.isOpen();
}

int ComImpl::portNumber() const {
    return static_cast<int>(_port.port());
}

unsigned int ComImpl::speed() const {
    return _port.speed();
}

bool ComImpl::exchange(const Bytes& frame, unsigned char* answer, size_t length,
                       const char* sendError, const char* readError) {
    if (!send(frame)) {
        error(sendError);
        return false;
    }
    if (!readAnswer(answer, length)) {
        error(readError);
        return false;
    }
    const std::string problem = validate(answer, length, length);
    if (!problem.empty()) {
        error(problem);
        error("Error in packet received");
        return false;
    }
    return true;
}

bool ComImpl::sendCeilingCal() {
    if (_version < 200) {
        return true;
    }
    unsigned char answer[3];
    return exchange(setCeilingCalFrame(_room, _ceilingCal), answer, sizeof answer,
                    "Error sending set ceiling cal",
                    "Error reading response to sending ceiling cal");
}

bool ComImpl::setReportFlags(bool enable, unsigned spotMask, unsigned magnitudeMask,
                             unsigned third) {
    // While the report thread reads the line (and the spot lists), the answer could not be told
    // from a report.
    if (!isOpen() || isRunning()) {
        return false;
    }
    _spotIds = idsFromMask(spotMask);
    _magnitudeIds = idsFromMask(magnitudeMask);
    unsigned char answer[3];
    return exchange(reportFlagsFrame(enable, spotMask, magnitudeMask, third), answer, sizeof answer,
                    "Error sending report flags", "Error reading response to sending report flags");
}

bool ComImpl::checkSpotMask() {
    const int a = static_cast<int>(2 * _room);
    for (size_t i = 0; i + 1 < _spotIds.size(); ++i) {
        if (_spotIds[i] == a && _spotIds[i + 1] == a + 1) {
            return true;
        }
    }
    return setReportFlags(true, 3u << a, 0, 0);
}

bool ComImpl::startContinuousReport() {
    if (!isOpen()) {
        return false;
    }
    // Already reporting (for example a new bus connection): the request goes out again, so a
    // sensor that stopped streaming (say, after a reset of its own) starts again; the running
    // thread keeps reading. The spot mask was set when the thread started and a room change
    // restarts it, and an exchange with an answer would race the thread for the line.
    if (!isRunning()) {
        checkSpotMask();
    }
    if (!send(startContinuousReportFrame(_room))) {
        error("Could not send continous report packet.");
        return false;
    }
    _running = true;
    start(); // nothing when the thread runs
    return true;
}

void ComImpl::run() {
    while (_running) {
        if (!receivePacket()) {
            _com->continuousReportErrorEvent();
            break;
        }
    }
    _running = false;
}

bool ComImpl::receivePacket() {
    Received r = receiveReport(
        [this](unsigned char* buffer, size_t length) { return readAnswer(buffer, length); },
        _spotIds, _magnitudeIds);
    for (const std::string& text : r.errors) {
        error(text);
    }
    switch (r.kind) {
    case ReportKind::Pose:
        r.pose.sequenceNumber = _sequenceNumber++;
        r.pose.room = static_cast<int>(_room);
        _com->reportPoseEvent(r.pose);
        return true;
    case ReportKind::SpotPositions:
        _com->reportSpotPositionEvent(r.spots);
        return true;
    case ReportKind::Magnitudes:
        _com->reportMagnitudeEvent(r.magnitudes);
        return true;
    case ReportKind::EndOfReport:
        _running = false;
        _singleReportPending = false;
        return true;
    case ReportKind::ReportGoesOn:
        return true;
    case ReportKind::Bad:
        break;
    }
    return false;
}

void ComImpl::joinThread() {
    _running = false;
    wait(joinMs);
}

bool ComImpl::stopContinuousReport() {
    if (!isOpen()) {
        return false;
    }
    // Nothing to stop: sending the stop frame now would leave its end-of-report answer unread
    // on the line, where the next exchange would take it for its own answer.
    if (!isRunning()) {
        return true;
    }
    if (send(stopContinuousReportFrame())) {
        if (wait(joinMs)) {
            return true;
        }
    } else {
        error("Could not send stop report packet.");
    }
    joinThread();
    return false;
}

bool ComImpl::singleReport() {
    if (!isOpen() || isRunning()) {
        return false;
    }
    checkSpotMask();
    if (!send(singleReportFrame(_room))) {
        error("Could not send single report packet.");
        return false;
    }
    _singleReportPending = true;
    for (int i = 0; i < 5; ++i) {
        if (!receivePacket()) {
            error("Error receiving answer to single report");
            _singleReportPending = false;
            return false;
        }
        if (!_singleReportPending) {
            return true;
        }
    }
    _singleReportPending = false;
    error("missed report end after single report");
    return false;
}

void ComImpl::setRoom(unsigned room) {
    if (room == _room || room > 8) {
        return;
    }
    _room = room;
    if (isRunning()) {
        stopContinuousReport();
        startContinuousReport();
    }
}

namespace {
bool usableCalibration(float calibration) {
    return std::isfinite(calibration) && calibration > 0.0f;
}
} // namespace

bool ComImpl::applyCeilingCal() {
    if (!isOpen()) {
        return true;
    }
    if (!isRunning()) {
        return sendCeilingCal();
    }
    stopContinuousReport();
    const bool sent = sendCeilingCal();
    startContinuousReport();
    return sent;
}

bool ComImpl::setCeilingCal(float calibration) {
    if (!usableCalibration(calibration)) {
        error("Invalid ceiling calibration: " + std::to_string(calibration));
        return false;
    }
    if (calibration == _ceilingCal) {
        return true;
    }
    _ceilingCal = calibration;
    return applyCeilingCal();
}

bool ComImpl::setRoomAndCeilingCal(unsigned room, float calibration) {
    if (room > 8 || (room == _room && calibration == _ceilingCal)) {
        return false;
    }
    if (!usableCalibration(calibration)) {
        error("Invalid ceiling calibration: " + std::to_string(calibration));
        return false;
    }
    _room = room;
    _ceilingCal = calibration;
    return applyCeilingCal();
}

float ComImpl::readCeilingCal() {
    if (!isOpen()) {
        return 0.0f;
    }
    const bool wasRunning = isRunning();
    if (wasRunning) {
        stopContinuousReport();
    }
    float result = 0.0f;
    unsigned char answer[11];
    if (exchange(getCeilingCalFrame(_room), answer, sizeof answer, "Error sending get ceiling cal",
                 "Error reading response to get ceiling cal")) {
        const float first = readFloatLE(answer + 3);
        if (first != readFloatLE(answer + 7)) {
            error("Ceiling cal differs");
        }
        result = first * ceilingCalScale;
    }
    if (wasRunning) {
        startContinuousReport();
    }
    return result;
}

void ComImpl::close() {
    if (isRunning()) {
        stopContinuousReport();
    } else if (_port.isOpen()) {
        // The thread may have ended on a bad packet while the sensor streams on: stop it, so
        // the next open finds a quiet line. Its end of report is never read.
        send(stopContinuousReportFrame());
    }
    joinThread();
    if (isRunning()) {
        // A thread stuck in a read ends within a few read time-outs; it must not outlive the port.
        wait();
    }
    if (_port.isOpen()) {
        send(baudRateFrame(1200));
        QThread::msleep(500);
        _port.close();
    }
    _version = -1;
    _sequenceNumber = 0;
    _room = 0;
    _ceilingCal = 1.0f;
    _spotIds.clear();
    _magnitudeIds.clear();
}

} // namespace nstar
} // namespace zel
