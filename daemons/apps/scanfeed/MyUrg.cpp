/*
 * Runs a scanner on its own thread. run() opens the scanner over serial or Ethernet, sets its
 * angle window from the client's parameters, then reads scans until it is stopped or a read fails,
 * converting each whole scan to metres and emitting it with its parameter map. Scan metadata lives
 * in a ScanShape updated on every read, so the stamp step and the sequence number advance even for
 * dropped scans. Failures end the program through exitWithError, while the destructor's cleared
 * flag tells run() that a failed call was a cancellation.
 */
#include "MyUrg.h"

#include "Client.h"
#include "ScanMath.h"

#include "zel/scip/Driver.h"
#include "zel/valdrimo/daemons/Log.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QMetaObject>

#include <algorithm>

using zel::scip::Driver;

namespace {

void log(const QString& text) {
    zel::valdrimo::daemons::logToInstance(text, 0);
}

void exitWithError() {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // Queued so the exit runs on the application's thread once its event loop turns, not on
        // the scanner thread. With no application object, nothing happens.
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    }
}

QVariant parameter(const char* key, const QVariant& fallback) {
    // Dereferences the global client, so main has to set it before start().
    return client->getParameter(QLatin1String(key), fallback);
}

} // namespace

MyUrg::MyUrg(const QString& device, unsigned int channel) : m_device(device), m_channel(channel) {}

MyUrg::~MyUrg() {
    // Cleared before cancel() so that run() reads the failing calls that follow as a stop. It then
    // leaves without exitWithError, and wait() can join it.
    m_running = false;
    m_driver.cancel();
    wait();
}

void MyUrg::run() {
    // A device text that parses as an IP address means Ethernet, and the number is then a port
    // read from the configuration. Otherwise the number is a fixed baud rate of 115200.
    const bool ethernet = !QHostAddress(m_device).isNull();
    const long number = ethernet ? parameter("~/baudrate_or_port", 10940).toInt() : 115200;
    log(QStringLiteral("Trying to open scanner %1 baudrate:%2 connectionType:%3")
            .arg(m_device)
            .arg(number)
            .arg(ethernet ? QStringLiteral("Ethernet") : QStringLiteral("Serial")));

    Driver& driver = m_driver;
    if (!driver.open(m_device.toLatin1().constData(), number,
                     ethernet ? Driver::Ethernet : Driver::Serial)) {
        if (!m_running) {
            return; // stopped while the scanner was being opened
        }
        log(QStringLiteral("Error"));
        log(QStringLiteral("Urg_driver::open(): %1").arg(QString::fromLatin1(driver.what())));
        exitWithError();
        return;
    }
    log(QStringLiteral("Success"));

    const int configuredMin = parameter("~/angle_min", -90).toInt();
    const int configuredMax = parameter("~/angle_max", 90).toInt();
    const AngleWindow window = checkAngleWindow(configuredMin, configuredMax);
    for (const QString& message : window.messages) {
        log(message);
    }
    log(QStringLiteral("Setting angle_min:%1 angle_max:%2")
            .arg(window.angleMin)
            .arg(window.angleMax));
    // A rejected window is only logged, and measurement still starts.
    if (!driver.setScanningParameter(driver.deg2step(window.angleMin),
                                     driver.deg2step(window.angleMax), 0)) {
        log(QStringLiteral("Urg_driver::set_scanning_parameter(): %1")
                .arg(QString::fromLatin1(driver.what())));
    }

    QVariantMap parameters;
    parameters[QStringLiteral("frame_id")] = QString();
    const bool withIntensity = parameter("~/read_intensities", 0).toInt() >= 1;
    if (!driver.startMeasurement(withIntensity ? Driver::DistanceIntensity : Driver::Distance, -1,
                                 0)) {
        driver.close();
        if (!m_running) {
            return;
        }
        log(QStringLiteral("Urg_driver::start_measurement(): %1")
                .arg(QString::fromLatin1(driver.what())));
        exitWithError();
        return;
    }

    const int windowValues = driver.windowValues();
    int shortScans = 0; // dropped since the last whole scan
    ScanShape shape;
    shape.minDistance = driver.minDistance();
    shape.maxDistance = driver.maxDistance();
    while (m_running) {
        std::vector<long> distances;
        std::vector<unsigned short> intensities;
        long stamp = 0;
        const bool read = withIntensity
                              ? driver.getDistanceIntensity(distances, intensities, &stamp)
                              : driver.getDistance(distances, &stamp);
        if (!read) {
            if (!m_running) {
                break; // the waits were cancelled: the program ends
            }
            log(QStringLiteral("%1: %2").arg(
                withIntensity ? QStringLiteral("Urg_driver::get_distance_intensity()")
                              : QStringLiteral("Urg_driver::get_distance()"),
                QString::fromLatin1(driver.what())));
            break;
        }
        // The map is updated and previousStamp advanced before the length check, so the next
        // time_increment is measured from this scan even when it is dropped.
        shape.stamp = stamp;
        shape.count = static_cast<int>(distances.size());
        shape.firstAngle = driver.index2rad(0);
        // max() keeps an empty scan from asking for index -1, so its last angle is then the first
        // one's.
        shape.lastAngle = driver.index2rad(std::max(shape.count - 1, 0));
        updateScanParameters(parameters, shape);
        shape.previousStamp = stamp;
        if (shape.count < windowValues) {
            // Its angles would be the window's first ones whatever steps it holds.
            if (shortScans++ == 0) {
                log(QStringLiteral("Scan %1 holds %2 of the window's %3 values: dropped, as are "
                                   "further short scans")
                        .arg(shape.seq)
                        .arg(shape.count)
                        .arg(windowValues));
            }
            ++shape.seq;
            continue;
        }
        // Example: three short scans followed by a whole one log the first drop and then "3 short
        // scans dropped". A single short scan is logged only once.
        if (shortScans > 1) {
            log(QStringLiteral("%1 short scans dropped").arg(shortScans));
        }
        shortScans = 0;

        QVector<float> ranges;
        ranges.reserve(static_cast<int>(distances.size()));
        for (long d : distances) {
            // Millimetres to metres: 1500 gives 1.5.
            ranges.append(static_cast<float>(static_cast<double>(d) * 0.001));
        }
        QVector<float> intensityValues;
        intensityValues.reserve(static_cast<int>(intensities.size()));
        for (unsigned short i : intensities) {
            intensityValues.append(static_cast<float>(i));
        }
        // intensityValues stays empty when intensities were not requested.
        emit scan(m_channel, ranges, intensityValues, parameters);
        ++shape.seq;
    }
    driver.stopMeasurement();
    driver.close();
    // Still running here means a read failed rather than being cancelled.
    if (m_running) {
        exitWithError();
    }
}
