/*
 * Runs a ScannerDevice on the sim::Device thread. Public setters take the base's mutex and forward
 * to the device. received() and tick() feed it arrivals and the clock, then send its replies and
 * scans as frames. Each scan is tagged with its running number, so written() can log it and pass
 * it to the scan hook. The device's state is reset whenever a connection comes or goes. Times
 * travel between the base's microsecond counts and Clock points through toTime() and toUsec().
 */
#include "sim/scanner/ScannerSim.h"

namespace simscanner {

namespace {

// Maps the base's microseconds onto Clock points from the clock's epoch. toUsec() is the inverse,
// so nextDue() returns to tick()'s time base unchanged.
Clock::time_point toTime(std::int64_t usec) {
    return Clock::time_point(std::chrono::microseconds(usec));
}

std::int64_t toUsec(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

} // namespace

ScannerSim::ScannerSim(const zel::scip::Parameters& parameters) : m_device(parameters) {
    m_device.setStampStart(0, toTime(sim::nowUsec()));
}

ScannerSim::~ScannerSim() {
    stop();
}

void ScannerSim::setStampStart(long ms) {
    std::lock_guard<std::mutex> lock(mutex());
    m_device.setStampStart(ms, toTime(sim::nowUsec()));
}

void ScannerSim::setDistanceBase(long mm) {
    std::lock_guard<std::mutex> lock(mutex());
    m_device.setDistanceBase(mm);
}

void ScannerSim::setScanHook(ScanHook hook) {
    std::lock_guard<std::mutex> lock(mutex());
    m_hook = std::move(hook);
}

void ScannerSim::cutLines(int count) {
    std::lock_guard<std::mutex> lock(mutex());
    m_device.cutLines(count);
}

void ScannerSim::shortScans(int count, int points) {
    std::lock_guard<std::mutex> lock(mutex());
    m_device.shortScans(count, points);
}

void ScannerSim::refuseMeasurements(int count) {
    std::lock_guard<std::mutex> lock(mutex());
    m_device.refuseMeasurements(count);
}

ScannerDevice::Stats ScannerSim::stats() const {
    std::lock_guard<std::mutex> lock(mutex());
    return m_device.stats();
}

bool ScannerSim::waitForScans(std::uint64_t count, int timeoutMs) const {
    // The predicate reads stats().scans, which tick() raises before notify().
    return waitFor([&] { return m_device.stats().scans >= count; }, timeoutMs);
}

QString ScannerSim::command(const QString& line) {
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty()) {
        return QString();
    }
    QString error;
    // An empty error means the base took the word.
    if (sharedWord(words, &error)) {
        return error.isEmpty() ? QStringLiteral("ok ") + words[0]
                               : QStringLiteral("error: ") + error;
    }
    const QString& word = words[0];
    bool ok = true;
    // The count defaults to 1, so "zero" alone asks for one empty scan. A negative or non-numeric
    // count, or a third word, is rejected. distance needs its argument, so a negative base is
    // refused.
    const int n = words.size() > 1 ? words[1].toInt(&ok) : 1;
    if (!ok || n < 0 || words.size() > 2) {
        return QStringLiteral("error: bad argument: ") + line;
    }
    if (word == QLatin1String("stats")) {
        const ScannerDevice::Stats s = stats();
        return QStringLiteral("ok scans %1 measurements %2 stops %3 other %4")
            .arg(s.scans)
            .arg(s.measurementRequests)
            .arg(s.stopRequests)
            .arg(s.otherRequests);
    }
    if (word == QLatin1String("cutline")) {
        cutLines(n);
    } else if (word == QLatin1String("zero")) {
        shortScans(n, 0);
    } else if (word == QLatin1String("one")) {
        shortScans(n, 1);
    } else if (word == QLatin1String("refuse")) {
        refuseMeasurements(n);
    } else if (word == QLatin1String("distance") && words.size() == 2) {
        setDistanceBase(n);
    } else {
        return QStringLiteral("error: unknown word: ") + line;
    }
    return QStringLiteral("ok ") + word;
}

void ScannerSim::received(const QByteArray& bytes) {
    // simplified() folds the CR and LF into the log line.
    log().write(QStringLiteral("rx ") + QString::fromLatin1(bytes.simplified()));
    const std::string reply = m_device.receive(
        bytes.constData(), static_cast<std::size_t>(bytes.size()), toTime(sim::nowUsec()));
    if (!reply.empty()) {
        // A reply is sent as a frame without a bad-check or a tag. Only scans are tagged, so
        // written() ignores replies.
        sendFrame(QByteArray::fromStdString(reply), false);
    }
}

std::int64_t ScannerSim::tick(std::int64_t now) {
    for (const std::string& block : m_device.due(toTime(now))) {
        // Scans may take a bad check, spoiled through spoilCheck(). The tag is the scan count
        // after scanBlock() raised it, so the nth scan carries tag n.
        sendFrame(QByteArray::fromStdString(block), true, 0, m_device.stats().scans);
    }
    notify();
    // -1 while no measurement runs; otherwise the next due time in the same microseconds.
    return m_device.measuring() ? toUsec(m_device.nextDue()) : -1;
}

QByteArray ScannerSim::spoilCheck(const QByteArray& frame) const {
    return QByteArray::fromStdString(ScannerDevice::spoilSum(frame.toStdString()));
}

void ScannerSim::connected() {
    // The reset also drops the partial request bytes left by the previous client.
    m_device.reset();
}

void ScannerSim::disconnected() {
    m_device.reset();
}

void ScannerSim::written(std::uint64_t tag, std::int64_t usec) {
    // The hook is copied under the lock and called after it is released, so a hook may call the
    // locking setters.
    ScanHook hook;
    {
        std::lock_guard<std::mutex> lock(mutex());
        hook = m_hook;
    }
    // Tag 0 marks an ordinary reply; only scans are logged and handed to the hook.
    if (tag > 0) {
        log().write(QStringLiteral("scan %1 written").arg(tag));
        if (hook) {
            hook(tag, usec);
        }
    }
}

} // namespace simscanner
