/*
 * Implements the robot objects. Each object's wants() picks the message keys it takes, and its
 * receive() unpacks the matching variant alternative from a decoded Message. receive() then either
 * stores the value under the object's own mutex, where the getters read it back, or passes it to
 * an event method. Camera and LaserRangeFinder pass a stream code to ComObject and filter on the
 * channel reduced modulo 4. The output objects check their arguments first and then send through
 * publish(), which uses the connection's client only while holding the link mutex.
 */
#include "zel/valdrimo/api2/Robot.h"

#include "Internal.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <cmath>
#include <cstring>

namespace zel {
namespace valdrimo {
namespace api2 {

using detail::Key;
using detail::Message;
using detail::Topic;

namespace {
// Copies a received list into a fixed array: cut when longer, padded with zeros when shorter.
template <typename In, typename Out, size_t N> void fitInto(const QVector<In>& in, Out (&out)[N]) {
    // Example with N = 8: a list of 3 fills out[0..2] and zeroes out[3..7], while a list of 10
    // keeps only its first 8; bools become 1 or 0 through Out(...).
    for (size_t i = 0; i < N; ++i)
        out[i] = i < size_t(in.size()) ? Out(in[int(i)]) : Out(0);
}

std::vector<float> toVector(const QVector<float>& v) {
    return std::vector<float>(v.cbegin(), v.cend());
}

bool isJpeg(const QString& format, const QByteArray& data) {
    // The format name counts without regard to case, and so do the first two bytes, so data with
    // an unknown or empty format still counts as JPEG when it begins with the JPEG start marker;
    // data shorter than two bytes counts only by its name.
    return format.compare(QLatin1String("jpg"), Qt::CaseInsensitive) == 0 ||
           format.compare(QLatin1String("jpeg"), Qt::CaseInsensitive) == 0 ||
           (data.size() >= 2 && uchar(data[0]) == 0xff && uchar(data[1]) == 0xd8);
}

// Sends on the bound connection; nothing while it is down or the object is unbound.
template <typename F> void publish(const std::shared_ptr<detail::Link>& link, F&& send) {
    // A null link means the object is unbound and a null client means no connection; both cases
    // drop the command silently, without throwing.
    if (!link)
        return;
    // The lock keeps the bus thread from clearing and deleting the client while send() uses it;
    // the link comment says a call from this thread only queues.
    std::lock_guard<std::mutex> lock(link->mutex);
    if (link->client)
        send(*link->client);
}

QVector<bool> outputStates(const int* values, unsigned int count, unsigned int expected,
                           const char* what) {
    // A null pointer is reported as 0 values given; for example, expected 8 and count 4 gives "…:
    // 8 values expected, 4 given".
    if (!values || count != expected)
        throw ValdrimoException(std::string(what) + ": " + std::to_string(expected) +
                                " values expected, " + std::to_string(values ? count : 0) +
                                " given");
    QVector<bool> states(static_cast<int>(count));
    for (unsigned int i = 0; i < count; ++i)
        states[int(i)] = values[i] != 0;
    return states;
}
} // namespace

// --- Camera ---

struct Camera::Image {
    QByteArray data;
    unsigned int width, height;
    bool jpeg;
};

// The stream code gets the channel as passed, but wants() matches m_channel, which is reduced
// modulo 4, so channel 5 accepts images of channel 1.
Camera::Camera(const ComId& id, unsigned int channel)
    : ComObject(id, detail::streamCode(Topic::Image, channel)), m_channel(channel % 4) {}

void Camera::setJPGDecodingEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_decode = enabled;
}

bool Camera::isJPGDecodingEnabled() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_decode;
}

// count receives the number of images that arrived since the last getImage(); the result only says
// whether an image is held at all, whether or not it was already read.
bool Camera::isNewImageAvailable(unsigned int* count) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (count)
        *count = m_newImages;
    return m_image != nullptr;
}

bool Camera::getImage(unsigned char** image, unsigned int size, unsigned int* width,
                      unsigned int* height, unsigned int* numBytes) {
    std::shared_ptr<const Image> held;
    bool decode = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The shared pointer is copied under the lock so that decoding and copying run unlocked; a
        // receive() in the meantime swaps m_image and leaves this image alive through held.
        held = m_image;
        decode = m_decode;
        // The new-image count resets even when nothing ends up written.
        m_newImages = 0;
    }
    unsigned int w = 0, h = 0, n = 0;
    bool written = false;
    // With no image or no caller buffer, false is returned and width, height and numBytes are
    // still set to 0.
    if (held && image && *image) {
        if (decode && held->jpeg) {
            // The size in the header decides before any pixel is decoded: an image that cannot
            // fit is not decoded at all, however large it claims to be.
            QBuffer source;
            source.setData(held->data);
            source.open(QIODevice::ReadOnly);
            QImageReader reader(&source, "jpg");
            const QSize claimed = reader.size();
            QImage decoded;
            // For example, a header claiming 640x480 needs 921600 bytes; a smaller size skips
            // decoding entirely. The products are taken in quint64 so that huge claimed sizes
            // cannot wrap around.
            if (claimed.isValid() &&
                quint64(claimed.width()) * quint64(claimed.height()) * 3 <= size &&
                reader.read(&decoded)) {
                decoded = decoded.convertToFormat(QImage::Format_RGB888);
                const quint64 row = quint64(decoded.width()) * 3;
                const quint64 total = row * quint64(decoded.height());
                // This is checked again after decoding, because the decoded image need not match
                // the size the header claimed.
                if (total > 0 && total <= size) {
                    // Rows are copied one at a time because QImage pads each scan line to a 4-byte
                    // boundary; for width 641 a row is 1923 bytes but its scan line is 1924, and
                    // the caller gets packed rows.
                    for (int y = 0; y < decoded.height(); ++y)
                        std::memcpy(*image + row * quint64(y), decoded.constScanLine(y), row);
                    w = unsigned(decoded.width());
                    h = unsigned(decoded.height());
                    n = unsigned(total);
                    written = true;
                }
            }
        } else if (!held->data.isEmpty() && unsigned(held->data.size()) <= size) {
            std::memcpy(*image, held->data.constData(), size_t(held->data.size()));
            n = unsigned(held->data.size());
            if (!held->jpeg) {
                w = held->width;
                h = held->height;
            }
            written = true;
        }
    }
    if (width)
        *width = w;
    if (height)
        *height = h;
    if (numBytes)
        *numBytes = n;
    return written;
}

bool Camera::wants(const Key& key) const {
    return key.topic == Topic::Image && key.channel == m_channel;
}

void Camera::receive(const Message& message) {
    const auto& value = std::get<detail::ImageValue>(message.value);
    // The image is built before the lock is taken, so the lock only covers the pointer swap and
    // the count.
    auto image = std::make_shared<const Image>(
        Image{value.data, value.width, value.height, isJpeg(value.format, value.data)});
    std::lock_guard<std::mutex> lock(m_mutex);
    m_image = std::move(image);
    ++m_newImages;
}

// --- LaserRangeFinder ---

LaserRangeFinder::LaserRangeFinder(const ComId& id, unsigned int channel)
    : ComObject(id, detail::streamCode(Topic::Scan, channel)), m_channel(channel % 4) {}

LaserRangeFinderReadings LaserRangeFinder::readings() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_readings;
}

bool LaserRangeFinder::wants(const Key& key) const {
    return key.topic == Topic::Scan && key.channel == m_channel;
}

void LaserRangeFinder::receive(const Message& message) {
    const auto& value = std::get<detail::ScanValue>(message.value);
    const QVariantMap& p = value.parameters;
    LaserRangeFinderReadings r;
    // Missing parameters become invalid QVariants, which convert to 0.
    r.seq = p.value(QStringLiteral("seq")).toUInt();
    // Seconds on the bus; a stamp that is no number or out of range counts as 0.
    const double stampMs = p.value(QStringLiteral("stamp")).toDouble() * 1000.0;
    r.stamp = std::isfinite(stampMs) && std::fabs(stampMs) < 9.0e18 ? std::llround(stampMs) : 0;
    r.angle_min = p.value(QStringLiteral("angle_min")).toFloat();
    r.angle_max = p.value(QStringLiteral("angle_max")).toFloat();
    r.angle_increment = p.value(QStringLiteral("angle_increment")).toFloat();
    r.time_increment = p.value(QStringLiteral("time_increment")).toFloat();
    r.scan_time = p.value(QStringLiteral("scan_time")).toFloat();
    r.range_min = p.value(QStringLiteral("range_min")).toFloat();
    r.range_max = p.value(QStringLiteral("range_max")).toFloat();
    r.ranges = toVector(value.ranges);
    r.intensities = toVector(value.intensities);
    // The readings are assembled unlocked and only moved in under the lock, so readers copy a
    // complete set.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readings = std::move(r);
}

// --- OmniDrive ---

OmniDrive::OmniDrive(const ComId& id) : ComObject(id) {}

void OmniDrive::setVelocity(float vx, float vy, float omega) {
    // Only NaN and infinities are rejected; finite values of any size are sent as they are.
    if (!std::isfinite(vx) || !std::isfinite(vy) || !std::isfinite(omega))
        throw ValdrimoException("OmniDrive::setVelocity: the velocity is not a finite number");
    publish(link(), [&](detail::BusClient& c) { c.set_omnidrive(vx, vy, omega); });
}

// --- Odometry, information blocks ---

Odometry::Odometry(const ComId& id) : ComObject(id) {}

// Does nothing here; receive() passes every odometry value to it.
void Odometry::readingsEvent(double, double, double, float, float, float, unsigned int) {}

bool Odometry::wants(const Key& key) const {
    return key.topic == Topic::Odometry;
}

void Odometry::receive(const Message& message) {
    const auto& v = std::get<detail::OdometryValue>(message.value);
    readingsEvent(v.x, v.y, v.phi, v.vx, v.vy, v.omega, v.sequence);
}

ControllerInfo::ControllerInfo(const ComId& id) : ComObject(id) {}

void ControllerInfo::controllerinfoEvent(const char*, unsigned int) {}

bool ControllerInfo::wants(const Key& key) const {
    return key.topic == Topic::ControllerInfo;
}

void ControllerInfo::receive(const Message& message) {
    const QByteArray& block = std::get<QByteArray>(message.value);
    // The pointer refers to the message's own bytes and the size is taken from the block, so
    // handlers must not keep the pointer after the call.
    controllerinfoEvent(block.constData(), unsigned(block.size()));
}

KalmenoCharger::KalmenoCharger(const ComId& id) : ComObject(id) {}

void KalmenoCharger::kalmeno_charger_infoEvent(const char*, unsigned int) {}

bool KalmenoCharger::wants(const Key& key) const {
    return key.topic == Topic::KalmenoChargerInfo;
}

void KalmenoCharger::receive(const Message& message) {
    const QByteArray& block = std::get<QByteArray>(message.value);
    kalmeno_charger_infoEvent(block.constData(), unsigned(block.size()));
}

// --- Charger ---

Charger::Charger(const ComId& id) : ComObject(id) {}

void Charger::setChargerNumber(int number) {
    // Choosing the number already selected returns early, without clearing values or calling
    // requestLatest().
    if (number < 0 || number >= NumChargers)
        throw ValdrimoException("Charger::setChargerNumber: no charger " + std::to_string(number) +
                                " (0 to 2)");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (number == m_number)
            return;
        // The old charger's readings are cleared so that they are not read as belonging to the new
        // one until its values arrive.
        m_number = number;
        m_time = 0;
        m_stateNumber = 0;
        m_voltage = m_current = m_bat1temp = m_bat2temp = 0;
        m_state.clear();
        m_version[0] = m_version[1] = m_version[2] = 0;
    }
    // Called after the lock is released.
    requestLatest();
}

int Charger::chargerNumber() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_number;
}

unsigned int Charger::time() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_time;
}

int Charger::state_number() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stateNumber;
}

float Charger::batteryVoltage() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_voltage;
}

float Charger::chargingCurrent() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current;
}

float Charger::bat1temp() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bat1temp;
}

float Charger::bat2temp() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bat2temp;
}

std::string Charger::state() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

void Charger::version(int* major, int* minor, int* patch) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (major)
        *major = m_version[0];
    if (minor)
        *minor = m_version[1];
    if (patch)
        *patch = m_version[2];
}

bool Charger::wants(const Key& key) const {
    // Locked because setChargerNumber() may change m_number from another thread.
    std::lock_guard<std::mutex> lock(m_mutex);
    return (key.topic == Topic::ChargerInfo || key.topic == Topic::ChargerVersion) &&
           key.channel == unsigned(m_number);
}

void Charger::receive(const Message& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The number may have changed since wants().
    if (message.key.channel != unsigned(m_number))
        return;
    // Every key that is not ChargerInfo is read as a version value; this depends on wants()
    // letting only these two topics through.
    if (message.key.topic == Topic::ChargerInfo) {
        const auto& v = std::get<detail::ChargerInfoValue>(message.value);
        m_time = v.time;
        m_voltage = v.voltage;
        m_current = v.current;
        m_bat1temp = v.bat1temp;
        m_bat2temp = v.bat2temp;
        m_stateNumber = v.stateNumber;
        m_state = v.state.toStdString();
    } else {
        const auto& v = std::get<detail::ChargerVersionValue>(message.value);
        m_version[0] = v.major;
        m_version[1] = v.minor;
        m_version[2] = v.patch;
    }
}

// --- PowerManagement ---

PowerManagement::PowerManagement(const ComId& id) : ComObject(id) {}

float PowerManagement::voltage() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_voltage;
}

bool PowerManagement::ext_power() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_extPower;
}

bool PowerManagement::batteryLow() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_batteryLow;
}

int PowerManagement::num_chargers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_numChargers;
}

int PowerManagement::batteryLowShutdownCounter() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_shutdownCounter;
}

std::string PowerManagement::batteryType() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_batteryType;
}

bool PowerManagement::wants(const Key& key) const {
    return key.topic == Topic::Battery;
}

void PowerManagement::receive(const Message& message) {
    const auto& v = std::get<detail::BatteryValue>(message.value);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_voltage = v.voltage;
    m_extPower = v.extPower;
    m_batteryLow = v.batteryLow;
    m_numChargers = v.numChargers;
    m_shutdownCounter = v.shutdownCounter;
    // The string conversion happens under the lock as well, so the getters never see a
    // half-updated block.
    m_batteryType = v.batteryType.toStdString();
}

// --- Bumper ---

Bumper::Bumper(const ComId& id) : ComObject(id) {}

bool Bumper::value() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_value;
}

bool Bumper::wants(const Key& key) const {
    return key.topic == Topic::Bumper;
}

void Bumper::receive(const Message& message) {
    // std::get throws std::bad_variant_access if the message holds any other alternative; the same
    // holds for every receive() here.
    const bool hit = std::get<bool>(message.value);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_value = hit;
    }
    // The event is raised after the lock is released, so a handler that calls value() does not
    // block on the non-recursive mutex.
    bumperEvent(hit);
}

// --- Inputs and distance sensors ---

AnalogInputArray::AnalogInputArray(const ComId& id) : ComObject(id) {}

void AnalogInputArray::values(float* values) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // No length is passed in: the caller's buffer must hold the full array, sizeof m_values bytes.
    std::memcpy(values, m_values, sizeof m_values);
}

bool AnalogInputArray::wants(const Key& key) const {
    return key.topic == Topic::AnalogInput;
}

void AnalogInputArray::receive(const Message& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A shorter list zeroes the remaining inputs instead of keeping their old values.
    fitInto(std::get<QVector<float>>(message.value), m_values);
}

DigitalInputArray::DigitalInputArray(const ComId& id) : ComObject(id) {}

void DigitalInputArray::values(int* values) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::memcpy(values, m_values, sizeof m_values);
}

bool DigitalInputArray::wants(const Key& key) const {
    return key.topic == Topic::DigitalInput;
}

void DigitalInputArray::receive(const Message& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    fitInto(std::get<QVector<bool>>(message.value), m_values);
}

DistanceSensorArray::DistanceSensorArray(const ComId& id) : ComObject(id) {}

void DistanceSensorArray::distances(float* distances) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::memcpy(distances, m_values, sizeof m_values);
}

bool DistanceSensorArray::wants(const Key& key) const {
    return key.topic == Topic::DistanceSensors;
}

void DistanceSensorArray::receive(const Message& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    fitInto(std::get<QVector<float>>(message.value), m_values);
}

// --- Outputs ---

DigitalOutputArray::DigitalOutputArray(const ComId& id) : ComObject(id) {}

void DigitalOutputArray::setValues(const int* values, unsigned int count) {
    // The count is checked even when the object is unbound, so a wrong count throws before
    // publish() decides whether anything is sent.
    const QVector<bool> states =
        outputStates(values, count, numDigitalOutputs(), "DigitalOutputArray::setValues");
    publish(link(), [&](detail::BusClient& c) { c.set_set_digital_output_array(states); });
}

RelayArray::RelayArray(const ComId& id) : ComObject(id) {}

void RelayArray::setValues(const int* values, unsigned int count) {
    // The list must match numRelays() exactly, as with the digital outputs.
    const QVector<bool> states = outputStates(values, count, numRelays(), "RelayArray::setValues");
    publish(link(), [&](detail::BusClient& c) { c.set_set_relay_array(states); });
}

} // namespace api2
} // namespace valdrimo
} // namespace zel
