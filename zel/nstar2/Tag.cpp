/*
 * Decodes frame bodies into trees of shared tag objects, and encodes request tags back into bytes.
 * Tag::decode reads one id byte and dispatches to the matching class. That class's decode reads
 * the length byte and value through readValue, which checks a per-tag length rule and throws
 * TagException on any short or wrongly sized value. Number tags share one implementation, driven
 * by a per-class NumberFormat, and containers decode their value as a nested tag sequence. Free
 * functions search a decoded tree for particular tags.
 */
#include "zel/nstar2/Tag.h"

#include "zel/nstar2/Convert.h"
#include "zel/nstar2/Pose.h"

#include <QBuffer>
#include <QIODevice>

namespace zel {
namespace nstar2 {
namespace tag {

namespace {

// The length is cut to its low byte, so 300 would be written as 44.
QByteArray header(int id, int length) {
    QByteArray out;
    out.append(static_cast<char>(id));
    out.append(static_cast<char>(length & 0xFF));
    return out;
}

// The length rule for text, container and status values, which need at least one byte.
bool nonEmpty(int length) {
    return length > 0;
}

// Reads the length byte and the value of the tag whose id was just read.
QByteArray readValue(QIODevice* device, const char* name, bool (*allowed)(int)) {
    char lengthByte;
    if (!device->getChar(&lengthByte)) {
        throw TagException(
            QStringLiteral("Error getting length of %1 tag").arg(QLatin1String(name)));
    }
    // Read through unsigned char so that lengths 128 to 255 stay positive.
    const int length = static_cast<unsigned char>(lengthByte);
    if (!allowed(length)) {
        throw TagException(
            QStringLiteral("%1 length=%2 not allowed").arg(QLatin1String(name)).arg(length));
    }
    const QByteArray value = device->read(length);
    // A short read means the body ran out. The exception ends the decode of the whole sequence.
    if (value.size() < length) {
        throw TagException(QStringLiteral("%1 length=%2 but only %3 bytes left in body")
                               .arg(QLatin1String(name))
                               .arg(length)
                               .arg(value.size()));
    }
    return value;
}

// Each newline gains four spaces, so children of nested containers are indented once more per
// level.
QString indentLines(QString text) {
    return text.replace(QLatin1Char('\n'), QLatin1String("\n    "));
}

// Gives two lowercase hex digits with a leading zero, so 0x0A gives "0a".
QString hexByte(const QByteArray& bytes, int i) {
    return QStringLiteral("%1").arg(static_cast<unsigned char>(bytes[i]), 2, 16, QLatin1Char('0'));
}

} // namespace

Tag::~Tag() = default;

bool Tag::isRoot() const {
    return false;
}

TagList Tag::children() const {
    return TagList();
}

// An empty encoding adds nothing to a request body, so such a tag is left out of the frame.
QByteArray Tag::encode() const {
    return QByteArray();
}

QString Tag::print() const {
    return QStringLiteral("not implemented %1").arg(id);
}

// Each pass consumes one whole tag, nested ones included. An empty array gives an empty list.
TagList Tag::decode(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    TagList tags;
    while (!buffer.atEnd()) {
        tags.append(decode(&buffer));
    }
    return tags;
}

TagList Tag::decode(QIODevice* device) {
    char idByte;
    if (!device->getChar(&idByte)) {
        return TagList();
    }
    const int id = static_cast<unsigned char>(idByte);
    TagPointer tag;
    switch (id) {
    case RESPONSE:
        tag = Response::decode(device);
        break;
    case REPORT:
        tag = Report::decode(device);
        break;
    case STATUS:
        tag = Status::decode(device);
        break;
    case DATE_TIME:
        tag = DateTime::decode(device);
        break;
    case RANGE:
        tag = Range::decode(device);
        break;
    case REPORT_PRE_SCALER:
        tag = ReportPreScaler::decode(device);
        break;
    case SAMPLE_PERIOD:
        tag = SamplePeriod::decode(device);
        break;
    case NUMBER_SPOTS:
        tag = NumberSpots::decode(device);
        break;
    case SPOT_ID:
        tag = SpotId::decode(device);
        break;
    case NUMBER_RECEPTORS:
        tag = NumberReceptors::decode(device);
        break;
    case SERIAL_NUMBER:
        tag = SerialNumber::decode(device);
        break;
    case HW_VERSION:
        tag = HwVersion::decode(device);
        break;
    case SW_VERSION:
        tag = SwVersion::decode(device);
        break;
    case MEAS_AMBIENT_LIGHT_LEVEL:
        tag = MeasAmbientLightLevel::decode(device);
        break;
    case MEAS_CLIPPED:
        tag = MeasClipped::decode(device);
        break;
    case MEAS_INTENSITY:
        tag = MeasIntensity::decode(device);
        break;
    case MEAS_NUMBER_SPOTS:
        tag = MeasNumberSpots::decode(device);
        break;
    case MEAS_RANGE:
        tag = MeasRange::decode(device);
        break;
    case MEAS_CALIBRATION_LATENCY:
        tag = MeasCalibrationLatency::decode(device);
        break;
    case MEAS_MEASUREMENT_LATENCY:
        tag = MeasMeasurementLatency::decode(device);
        break;
    case MEAS_SPOT_POSITION:
        tag = MeasSpotPosition::decode(device);
        break;
    case MAX_NUMBER_SPOTS:
        tag = MaxNumberSpots::decode(device);
        break;
    default:
        // Request-only ids land here too, such as SET_PARAMS, GET_PARAMS, REPORT_AUTO and
        // WAIT_NEXT_MEAS.
        throw TagException(QStringLiteral("Tag %1 not supported yet").arg(id));
    }
    return TagList{tag};
}

// Number tags

#define ZEL_NSTAR2_FORMAT(Class, label, kind, encoding)                                            \
    const NumberFormat Class::format = {#Class, label, NumberFormat::kind, NumberFormat::encoding}

// kind fixes the value size read on decode. encoding chooses the request form built by
// NumberTag::encode.
ZEL_NSTAR2_FORMAT(SerialBaudrate, "TAG_SERIAL_BAUDRATE: %1", UInt32, Baudrate);
ZEL_NSTAR2_FORMAT(Range, "TAG_RANGE: %1", SignedByte, Request);
ZEL_NSTAR2_FORMAT(ReportPreScaler, "TAG_REPORT_PRE_SCALER: %1", SignedByte, Request);
ZEL_NSTAR2_FORMAT(SamplePeriod, "TAG_SAMPLE_PERIOD: %1", UInt16, Request);
ZEL_NSTAR2_FORMAT(NumberSpots, "TAG_NUMBER_SPOTS: %1", SignedByte, IfPositive);
ZEL_NSTAR2_FORMAT(ReportAuto, nullptr, SignedByte, Flag);
ZEL_NSTAR2_FORMAT(NumberReceptors, "TAG_NUMBER_RECEPTORS: %1", SignedByte, Request);
ZEL_NSTAR2_FORMAT(MeasAmbientLightLevel, "TAG_MEAS_AMBIENT_LIGHT_LEVEL: %1", UInt16, Nothing);
ZEL_NSTAR2_FORMAT(MeasClipped, "TAG_MEAS_CLIPPED: %1", SignedByte, Nothing);
ZEL_NSTAR2_FORMAT(MeasNumberSpots, "TAG_MEAS_NUMBER_SPOTS: %1", SignedByte, Always);
ZEL_NSTAR2_FORMAT(MeasRange, "TAG_MEAS_RANGE: %1", SignedByte, Nothing);
ZEL_NSTAR2_FORMAT(MeasCalibrationLatency, "TAG_MEAS_CALIBRATION_LATENCY: %1", UInt32, Nothing);
ZEL_NSTAR2_FORMAT(MeasMeasurementLatency, "TAG_MEAS_MEASUREMENT_LATENCY: %1", UInt16, Nothing);
ZEL_NSTAR2_FORMAT(MaxNumberSpots, "TAG_MAX_NUMBER_SPOTS: %1", SignedByte, Request);

#undef ZEL_NSTAR2_FORMAT

int NumberTag::decodeValue(QIODevice* device, const NumberFormat& format) {
    switch (format.kind) {
    case NumberFormat::SignedByte: {
        // Sign-extended, so a byte 0xFF reads as -1.
        const QByteArray value = readValue(device, format.name, [](int n) { return n == 1; });
        return static_cast<signed char>(value[0]);
    }
    case NumberFormat::UInt16: {
        const QByteArray value = readValue(device, format.name, [](int n) { return n == 2; });
        return decodeUInt16(value);
    }
    case NumberFormat::UInt32: {
        const QByteArray value = readValue(device, format.name, [](int n) { return n == 4; });
        // print reads UInt32 values back as unsigned, so a value above INT_MAX is shown as its
        // wire number.
        return static_cast<int>(decodeUInt32(value));
    }
    }
    return 0;
}

QByteArray NumberTag::encode() const {
    // Request asks the device for the value with [id][0], and Nothing leaves the tag out.
    // IfPositive sends NumberSpots(3) as [18][1][3] but 0 as [18][0]. Baudrate sends four value
    // bytes, and Flag sends the byte 1 or no value.
    switch (_format.encoding) {
    case NumberFormat::Request:
        return header(id, 0);
    case NumberFormat::Nothing:
        return QByteArray();
    case NumberFormat::IfPositive:
        if (value <= 0) {
            return header(id, 0);
        }
        return header(id, 1).append(static_cast<char>(value));
    case NumberFormat::Always:
        return header(id, 1).append(static_cast<char>(value));
    case NumberFormat::Baudrate: {
        char bytes[4];
        encodeUInt32(bytes, static_cast<unsigned int>(value));
        return header(id, 4).append(bytes, 4);
    }
    case NumberFormat::Flag:
        return value ? header(id, 1).append('\x01') : header(id, 0);
    }
    return QByteArray();
}

QString NumberTag::print() const {
    // A null label, as for ReportAuto, falls back to "not implemented <id>".
    if (!_format.label) {
        return Tag::print();
    }
    const QString label = QLatin1String(_format.label);
    if (_format.kind == NumberFormat::UInt32) {
        return label.arg(static_cast<unsigned int>(value));
    }
    return label.arg(value);
}

// Encodes as [id][0].
QByteArray EmptyTag::encode() const {
    return header(id, 0);
}

// Text tags

QByteArray TextTag::encode() const {
    // Text tags are only requested, so the text is never sent.
    return header(id, 0);
}

QString TextTag::print() const {
    // The label and text are joined directly; each label carries its own trailing space.
    return QLatin1String(_label) + text;
}

QString TextTag::decodeText(QIODevice* device, const char* name) {
    const QByteArray value = readValue(device, name, nonEmpty);
    // Stops at the first zero byte, so "1.2" followed by zero padding gives "1.2".
    const int zero = value.indexOf('\0');
    return QString::fromLatin1(zero < 0 ? value : value.left(zero));
}

TagPointer DateTime::decode(QIODevice* device) {
    return TagPointer(new DateTime(decodeText(device, "DateTime")));
}

TagPointer HwVersion::decode(QIODevice* device) {
    return TagPointer(new HwVersion(decodeText(device, "HwVersion")));
}

TagPointer SwVersion::decode(QIODevice* device) {
    return TagPointer(new SwVersion(decodeText(device, "SwVersion")));
}

QString SerialNumber::format(const QByteArray& b) {
    // Bytes 01 02 03 04 05 06 give "0x0201-0x06050403". Indices up to 5 need six bytes, which
    // decode guarantees.
    return QStringLiteral("0x%1%2-0x%3%4%5%6")
        .arg(hexByte(b, 1), hexByte(b, 0), hexByte(b, 5), hexByte(b, 4), hexByte(b, 3),
             hexByte(b, 2));
}

TagPointer SerialNumber::decode(QIODevice* device) {
    const QByteArray value = readValue(device, "SerialNumber", [](int n) { return n == 6; });
    return TagPointer(new SerialNumber(format(value)));
}

// Containers

QByteArray ContainerTag::encodeChildren() const {
    // For example, seven bare requests give a 14-byte body, so [2][14] comes before them.
    QByteArray body;
    for (const TagPointer& child : _children) {
        body.append(child->encode());
    }
    return header(id, body.size()).append(body);
}

QString ContainerTag::printChildren(const char* title) const {
    QString part;
    // Every child starts a new line. indentLines then indents that line and any lines inside the
    // child's own text.
    for (const TagPointer& child : _children) {
        part += QLatin1Char('\n') + child->print();
    }
    return QLatin1String(title) + indentLines(part);
}

TagList ContainerTag::decodeChildren(QIODevice* device, const char* name) {
    // The value is cut out first and decoded from its own buffer, so children cannot run past
    // their parent. An empty container value throws through nonEmpty.
    return Tag::decode(readValue(device, name, nonEmpty));
}

QByteArray Response::encode() const {
    // Responses and reports are only received, so encoding gives the bare header.
    return header(id, 0);
}

TagPointer Response::decode(QIODevice* device) {
    return TagPointer(new Response(decodeChildren(device, "Response")));
}

QByteArray Report::encode() const {
    return header(id, 0);
}

TagPointer Report::decode(QIODevice* device) {
    return TagPointer(new Report(decodeChildren(device, "Report")));
}

// Status

QByteArray Status::encode() const {
    // Encodes as the request [7][0].
    return header(id, 0);
}

QString Status::print() const {
    return QStringLiteral("TAG_STATUS: {\n    status: %1,\n    condition: %2,\n    }")
        .arg(status)
        .arg(condition);
}

TagPointer Status::decode(QIODevice* device) {
    // nonEmpty makes value[0] readable.
    const QByteArray value = readValue(device, "Status", nonEmpty);
    // A one-byte status still carries the status; only the condition is missing.
    const auto status = static_cast<unsigned char>(value[0]);
    const auto condition = value.size() >= 2 ? static_cast<unsigned char>(value[1]) : 0;
    return TagPointer(new Status(status, static_cast<unsigned char>(condition)));
}

// Spot ids

QByteArray SpotId::encode() const {
    // The length is one byte: at most 127 ids fit.
    const int n = qMin(ids.size(), 127);
    // Three ids give [19][6], then two bytes per id.
    QByteArray out = header(id, 2 * n);
    for (int i = 0; i < n; ++i) {
        char bytes[2];
        encodeUInt16(bytes, static_cast<unsigned short>(ids[i]));
        out.append(bytes, 2);
    }
    return out;
}

QString SpotId::print() const {
    QString text = QStringLiteral("TAG_SPOT_ID: [");
    for (int value : ids) {
        // Each id goes on its own indented line, with a trailing comma.
        text += QStringLiteral("\n    %1,").arg(value);
    }
    return text + QStringLiteral("\n    ]");
}

TagPointer SpotId::decode(QIODevice* device) {
    // An empty value passes the even-length rule and yields no ids.
    const QByteArray value = readValue(device, "SpotId", [](int n) { return n % 2 == 0; });
    QList<int> ids;
    for (int i = 0; i + 1 < value.size(); i += 2) {
        ids.append(decodeUInt16(value.constData() + i));
    }
    return TagPointer(new SpotId(ids));
}

// Measurements

QString MeasIntensity::print() const {
    QString text = QStringLiteral("TAG_MEAS_INTENSITY: [ ");
    for (float value : intensities) {
        // Six significant digits per value, each followed by a space.
        text += QString::number(value, 'g', 6) + QLatin1Char(' ');
    }
    return text + QLatin1Char(']');
}

TagPointer MeasIntensity::decode(QIODevice* device) {
    // Four bytes per value; a length of zero gives an empty list.
    const QByteArray value = readValue(device, "MeasIntensity", [](int n) { return n % 4 == 0; });
    QList<float> intensities;
    for (int i = 0; i + 3 < value.size(); i += 4) {
        intensities.append(decodeFloat(value.constData() + i));
    }
    return TagPointer(new MeasIntensity(intensities));
}

QString MeasSpotPosition::print() const {
    QString text = QStringLiteral("TAG_MEAS_SPOT_POSITION:\n   id         x         y   mag");
    for (const Readings& r : readings) {
        text += QStringLiteral("\n%1 %2 %3 %4")
                    .arg(r.id, 5)
                    .arg(static_cast<double>(r.x), 9, 'f', 6)
                    .arg(static_cast<double>(r.y), 9, 'f', 6)
                    .arg(r.mag, 5);
    }
    text += QStringLiteral("\nPOSES:\n           x            y        theta");
    // Readings are paired as (0, 1), (2, 3) and so on, and an odd last reading gets no pose line.
    // The divisor here is fixed rather than taken from a calibration.
    for (int i = 0; i + 1 < readings.size(); i += 2) {
        const Readings& a = readings[i];
        const Readings& b = readings[i + 1];
        const Pose pose = pairPose(a.x, a.y, b.x, b.y, 0.28976578f);
        text += QStringLiteral("\n %1  %2  %3")
                    .arg(static_cast<double>(pose.x), 11, 'f', 6)
                    .arg(static_cast<double>(pose.y), 11, 'f', 6)
                    .arg(static_cast<double>(pose.theta), 11, 'f', 6);
    }
    return text;
}

TagPointer MeasSpotPosition::decode(QIODevice* device) {
    const QByteArray value =
        readValue(device, "MeasSpotPosition", [](int n) { return n % 8 == 0; });
    QList<Readings> readings;
    // Each 8-byte record holds id, x, y and mag at offsets 0, 2, 4 and 6, so a 24-byte value gives
    // three readings.
    for (int i = 0; i + 7 < value.size(); i += 8) {
        const char* p = value.constData() + i;
        Readings r;
        r.id = decodeUInt16(p);
        r.x = decodeFloat_int16(p + 2);
        r.y = decodeFloat_int16(p + 4);
        r.mag = decodeUInt16(p + 6);
        readings.append(r);
    }
    return TagPointer(new MeasSpotPosition(readings));
}

} // namespace tag

namespace {
// Searches depth-first in list order, checking each tag before its children. The first tag with
// the id decides the result, and dynamicCast yields null if that tag is not a T.
template <class T> QSharedPointer<T> find(const tag::TagList& tags, int id) {
    for (const tag::TagPointer& t : tags) {
        if (t->id == id) {
            return t.dynamicCast<T>();
        }
        if (QSharedPointer<T> inner = find<T>(t->children(), id)) {
            return inner;
        }
    }
    return QSharedPointer<T>();
}
} // namespace

// Finds the first Status at any depth, for example inside a Response.
QSharedPointer<tag::Status> get_status(const tag::TagList& tags) {
    return find<tag::Status>(tags, tag::STATUS);
}

QSharedPointer<tag::HwVersion> get_hw_version(const tag::TagList& tags) {
    return find<tag::HwVersion>(tags, tag::HW_VERSION);
}

// Returns the first spot-position tag at any depth, for example inside a Report, or null for a
// list without one.
QSharedPointer<tag::MeasSpotPosition> get_meas_spot_position(const tag::TagList& tags) {
    return find<tag::MeasSpotPosition>(tags, tag::MEAS_SPOT_POSITION);
}

} // namespace nstar2
} // namespace zel
