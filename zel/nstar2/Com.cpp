/*
 * Talks to the sensor over a serial port through a Producer that writes requests and a Parser that
 * reads reply frames as tag lists. open() creates the port, Producer and Parser together, and
 * closeQuietly() deletes all three. Each operation sends a request, reads replies in the caller's
 * thread and repeats a bounded number of times, picking the answer out of the tag list with
 * helpers such as get_status. parse() copies a spot-position tag into arrays and hands them to
 * report(). Operations return false while no Producer or Parser exists, which is the case before
 * open() and after close().
 */
#include "zel/nstar2/Com.h"

#include "zel/nstar2/Parser.h"
#include "zel/nstar2/Producer.h"
#include "zel/serialport/SerialPort.h"
#include "zel/serialport/SerialPortException.h"

#include <QString>

#include <vector>

namespace zel {
namespace nstar2 {

namespace {
constexpr unsigned readTimeoutMs = 200;
// The order in which open() tries speeds. 115200 appears first and last, so it gets two rounds of
// start-up tries.
constexpr int openSpeeds[] = {115200, 57600, 19200, 115200};

QByteArray latin1(const QString& text) {
    return text.toLatin1();
}
} // namespace

Com::Com() = default;

// The version text is cleared before the port goes, so version() is empty from here on.
Com::~Com() {
    _versionText.clear();
    closeQuietly();
}

void Com::log(const char*) const {}

void Com::report(const Report&) {}

// The Producer and Parser are deleted before the port because both were built on it. Each pointer
// is reset, so a second call deletes nothing twice.
void Com::closeQuietly() {
    delete _producer;
    _producer = nullptr;
    delete _parser;
    _parser = nullptr;
    delete _port;
    _port = nullptr;
}

void Com::close() {
    closeQuietly();
}

// 0 while no port exists.
int Com::speed() const {
    return _port ? static_cast<int>(_port->speed()) : 0;
}

bool Com::open(const char* device) {
    // Any earlier connection is dropped before a new port is built.
    close();
    _port = new zel::serialport::SerialPort;
    _producer = new Producer(_port, this);
    _parser = new Parser(_port, this);
    for (int speed : openSpeeds) {
        try {
            // Closing first lets the same port object be opened again at the next speed.
            _port->close();
            _port->open(device, static_cast<unsigned>(speed), readTimeoutMs);
        } catch (const std::exception& e) {
            log(latin1(QStringLiteral("Error: %1").arg(QString::fromUtf8(e.what()))).constData());
            // A port that fails to open ends the whole search: no other speed is tried.
            close();
            return false;
        }
        // A sensor that answers with anything but its version is asked again, a few times.
        for (int i = 0; i < startupTries; ++i) {
            _producer->send_startup();
            const tag::TagList reply = _parser->parse();
            // An empty reply means a time-out or a bad frame. It ends the tries at this speed and
            // moves on to the next speed.
            if (reply.isEmpty()) {
                break;
            }
            if (const QSharedPointer<tag::HwVersion> hw = get_hw_version(reply)) {
                _versionText = hw->text.toLatin1();
                log(latin1(QStringLiteral("Connected to NStar Version %1 at %2 with speed %3")
                               .arg(hw->text, QString::fromLocal8Bit(device))
                               .arg(speed))
                        .constData());
                return true;
            }
        }
    }
    // Every speed was tried. The port, Producer and Parser stay allocated.
    log(latin1(QStringLiteral("Could't find sensor at: %1").arg(QString::fromLocal8Bit(device)))
            .constData());
    return false;
}

bool Com::parse() {
    if (!_parser) {
        return false;
    }
    const tag::TagList tags = _parser->parse();
    // False only when no frame was read. A frame without spot positions still counts as read.
    if (tags.isEmpty()) {
        return false;
    }
    const QSharedPointer<tag::MeasSpotPosition> spots = get_meas_spot_position(tags);
    if (!spots) {
        return true;
    }
    // The copies live in local vectors, so the pointers in Report are valid only during report().
    // For example, 3 readings give count 3, and index i of every array belongs to reading i.
    const int n = spots->readings.size();
    std::vector<int> ids(n), mags(n);
    std::vector<float> xs(n), ys(n);
    for (int i = 0; i < n; ++i) {
        const tag::MeasSpotPosition::Readings& r = spots->readings[i];
        ids[i] = r.id;
        xs[i] = r.x;
        ys[i] = r.y;
        mags[i] = r.mag;
    }
    Report measurement;
    measurement.count = n;
    measurement.id = ids.data();
    measurement.x = xs.data();
    measurement.y = ys.data();
    measurement.mag = mags.data();
    report(measurement);
    return true;
}

bool Com::setAutomaticReportEnabled(bool enabled) {
    if (!_producer) {
        log("Error setting automatic report");
        return false;
    }
    int tries = 0;
    // Ends after 4 non-zero statuses or 50 frames, whichever comes first. A frame without a status
    // counts only towards the 50. The request is sent again on every pass.
    for (int frames = 0; tries < 4 && frames < replyFrames; ++frames) {
        _producer->send_set_automatic_report(enabled);
        const tag::TagList reply = _parser->parse();
        // A failed read ends at once, without a retry.
        if (reply.isEmpty()) {
            return false;
        }
        const QSharedPointer<tag::Status> status = get_status(reply);
        if (!status) {
            continue; // for example a measurement that was on its way
        }
        if (status->status == 0) {
            return true;
        }
        log(latin1(QStringLiteral("Failed to set automatic reports: %1").arg(status->status))
                .constData());
        ++tries;
    }
    log("Error setting automatic report");
    return false;
}

bool Com::getSensorInfo() {
    if (_producer) {
        for (int i = 0; i < infoTries; ++i) {
            _producer->send_get_info();
            // Any non-empty reply counts as success, whatever it holds.
            if (!_parser->parse().isEmpty()) {
                return true;
            }
        }
    }
    log("Error getting info");
    return false;
}

bool Com::setNodeIDs(const int* ids, int count) {
    // For example, count 3 or 126 is refused before anything is sent.
    if (count <= 0 || count % 2 != 0 || count > 124) {
        log("Set node ids invalid size");
        return false;
    }
    if (_producer) {
        QList<int> list;
        for (int i = 0; i < count; ++i) {
            list.append(ids[i]);
        }
        _producer->send_set_nodeids(list);
        // A single attempt. Any non-empty reply counts as success.
        if (!_parser->parse().isEmpty()) {
            return true;
        }
    }
    log("Error getting info");
    return false;
}

bool Com::setBaudrate(int baud) {
    if (_producer) {
        _producer->send_set_baudrate(baud);
        const QSharedPointer<tag::Status> status = get_status(_parser->parse());
        // Only status 0 moves the host's line. On any other outcome the host stays at its old
        // speed.
        if (status && status->status == 0) {
            // The sensor now talks at the new speed: follow it.
            try {
                _port->setSpeed(static_cast<unsigned>(baud));
            } catch (const std::exception& e) {
                log(latin1(QStringLiteral("Error: %1").arg(QString::fromUtf8(e.what())))
                        .constData());
                return false;
            }
            return true;
        }
    }
    log("Error setting baudrate");
    return false;
}

} // namespace nstar2
} // namespace zel
