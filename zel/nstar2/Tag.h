/*
 * Declares the tag classes used in both directions. Request tags are built and encoded into frame
 * bodies, and received bodies are decoded into the same classes by their static decode functions.
 * A macro stamps out the number tags, each paired with a NumberFormat. Text tags hold decoded
 * strings, containers hold child lists, and the measurement tags hold the lists parsed from their
 * values. The get_* functions walk a decoded list for one kind of tag.
 */
#pragma once
// The tags that make up the body of every frame of the tag protocol: [id][len][value], one after
// another; container tags carry further tags in their value. Numbers are little-endian.

#include <QByteArray>
#include <QList>
#include <QSharedPointer>
#include <QString>

#include <exception>
#include <string>

class QIODevice;

namespace zel {
namespace nstar2 {
namespace tag {

class Tag;
using TagPointer = QSharedPointer<Tag>;
using TagList = QList<TagPointer>;

// The values are the id bytes on the wire; Tag::decode accepts only the subset that the device
// sends back.
enum TagId {
    SET_PARAMS = 1,
    GET_PARAMS = 2,
    RESPONSE = 3,
    REPORT = 4,
    STATUS = 7,
    DATE_TIME = 8,
    SERIAL_BAUDRATE = 10,
    RANGE = 15,
    REPORT_PRE_SCALER = 16,
    SAMPLE_PERIOD = 17,
    NUMBER_SPOTS = 18,
    SPOT_ID = 19,
    REPORT_AUTO = 21,
    NUMBER_RECEPTORS = 23,
    SERIAL_NUMBER = 24,
    HW_VERSION = 25,
    SW_VERSION = 26,
    PROTOCOL_VERSION = 27,
    MEAS_AMBIENT_LIGHT_LEVEL = 29,
    MEAS_CLIPPED = 31,
    WAIT_NEXT_MEAS = 33,
    MEAS_INTENSITY = 37,
    MEAS_NUMBER_SPOTS = 38,
    MEAS_RANGE = 45,
    MEAS_CALIBRATION_LATENCY = 51,
    MEAS_MEASUREMENT_LATENCY = 52,
    MEAS_SPOT_POSITION = 53,
    MAX_NUMBER_SPOTS = 67,
};

// A decoding failure; it abandons the whole frame.
class TagException : public std::exception {
public:
    // The message is kept as UTF-8 in a std::string member, so what() stays valid as long as the
    // exception lives.
    explicit TagException(const QString& message) : _message(message.toUtf8().toStdString()) {}
    const char* what() const noexcept override { return _message.c_str(); }
    std::string getMessage() const { return _message; }

private:
    std::string _message;
};

// Tags are shared through TagPointer. The base gives no children, an empty encoding and a "not
// implemented" print, and subclasses override these as needed.
class Tag {
public:
    explicit Tag(int id) : id(id) {}
    virtual ~Tag();
    virtual bool isRoot() const;
    // find walks this recursively, so only containers extend the search.
    virtual TagList children() const;
    // The frame form for requests; an empty result leaves the tag out.
    virtual QByteArray encode() const;
    virtual QString print() const;

    // A whole tag sequence; any failure abandons it (TagException).
    static TagList decode(const QByteArray& bytes);
    // One tag from the device: a list holding it, or an empty list when no byte is left.
    static TagList decode(QIODevice* device);

    // Compared by find when searching a tree.
    int id;
};

// How a number tag is read, written and shown.
struct NumberFormat {
    const char* name;  // class name, for the decoding messages
    const char* label; // text form with %1, or null for "not implemented %1"
    // The wire size of the value, 1, 2 or 4 bytes, checked exactly on decode.
    enum Kind { SignedByte, UInt16, UInt32 } kind;
    // Request gives [id][0] and Nothing gives no bytes. IfPositive writes the byte only when
    // positive, and Always writes the byte. Baudrate writes four bytes, and Flag gives [id][1][1]
    // or [id][0].
    enum Encoding { Request, Nothing, IfPositive, Always, Baudrate, Flag } encoding;
};

class NumberTag : public Tag {
public:
    NumberTag(int id, const NumberFormat& format, int value)
        : Tag(id), value(value), _format(format) {}
    QByteArray encode() const override;
    QString print() const override;

    // The decoded or outgoing number; SignedByte values are sign-extended.
    int value;

protected:
    static int decodeValue(QIODevice* device, const NumberFormat& format);

private:
    // Refers to the class's static format, which lives for the whole program.
    const NumberFormat& _format;
};

// Each generated class has its own static format, defined in Tag.cpp, and a decode that reads the
// value through it. The default value 0 suits the Request form.
#define ZEL_NSTAR2_NUMBER_TAG(Class, Id)                                                           \
    class Class : public NumberTag {                                                               \
    public:                                                                                        \
        static const NumberFormat format;                                                          \
        explicit Class(int value = 0) : NumberTag(Id, format, value) {}                            \
        static TagPointer decode(QIODevice* device) {                                              \
            return TagPointer(new Class(decodeValue(device, format)));                             \
        }                                                                                          \
    }

ZEL_NSTAR2_NUMBER_TAG(SerialBaudrate, SERIAL_BAUDRATE);
ZEL_NSTAR2_NUMBER_TAG(Range, RANGE);
ZEL_NSTAR2_NUMBER_TAG(ReportPreScaler, REPORT_PRE_SCALER);
ZEL_NSTAR2_NUMBER_TAG(SamplePeriod, SAMPLE_PERIOD);
ZEL_NSTAR2_NUMBER_TAG(NumberSpots, NUMBER_SPOTS);
ZEL_NSTAR2_NUMBER_TAG(ReportAuto, REPORT_AUTO);
ZEL_NSTAR2_NUMBER_TAG(NumberReceptors, NUMBER_RECEPTORS);
ZEL_NSTAR2_NUMBER_TAG(MeasAmbientLightLevel, MEAS_AMBIENT_LIGHT_LEVEL);
ZEL_NSTAR2_NUMBER_TAG(MeasClipped, MEAS_CLIPPED);
ZEL_NSTAR2_NUMBER_TAG(MeasNumberSpots, MEAS_NUMBER_SPOTS);
ZEL_NSTAR2_NUMBER_TAG(MeasRange, MEAS_RANGE);
ZEL_NSTAR2_NUMBER_TAG(MeasCalibrationLatency, MEAS_CALIBRATION_LATENCY);
ZEL_NSTAR2_NUMBER_TAG(MeasMeasurementLatency, MEAS_MEASUREMENT_LATENCY);
ZEL_NSTAR2_NUMBER_TAG(MaxNumberSpots, MAX_NUMBER_SPOTS);

#undef ZEL_NSTAR2_NUMBER_TAG

// A request tag without a value: [id][0].
class EmptyTag : public Tag {
public:
    using Tag::Tag;
    QByteArray encode() const override;
};

// Sent first in the startup and info requests built by Producer.
class WaitNextMeas : public EmptyTag {
public:
    WaitNextMeas() : EmptyTag(WAIT_NEXT_MEAS) {}
};

// Only requested, in the identity list.
class ProtocolVersion : public EmptyTag {
public:
    ProtocolVersion() : EmptyTag(PROTOCOL_VERSION) {}
};

class TextTag : public Tag {
public:
    // text is empty on requests and set only by decode.
    TextTag(int id, const char* label, const QString& text = QString())
        : Tag(id), text(text), _label(label) {}
    QByteArray encode() const override; // [id][0]
    QString print() const override;

    QString text;

protected:
    // The value's bytes up to the first zero byte (or all of them) as Latin-1.
    static QString decodeText(QIODevice* device, const char* name);

private:
    // A string literal that print puts before text; each ends in its own space.
    const char* _label;
};

class DateTime : public TextTag {
public:
    explicit DateTime(const QString& text = QString())
        : TextTag(DATE_TIME, "TAG_DATE_TIME: ", text) {}
    static TagPointer decode(QIODevice* device);
};

class HwVersion : public TextTag {
public:
    explicit HwVersion(const QString& text = QString())
        : TextTag(HW_VERSION, "TAG_HW_VERSION: ", text) {}
    static TagPointer decode(QIODevice* device);
};

class SwVersion : public TextTag {
public:
    explicit SwVersion(const QString& text = QString())
        : TextTag(SW_VERSION, "TAG_SW_VERSION: ", text) {}
    static TagPointer decode(QIODevice* device);
};

// Six bytes shown as "0x%1%2-0x%3%4%5%6" from bytes 1, 0, 5, 4, 3, 2.
class SerialNumber : public TextTag {
public:
    explicit SerialNumber(const QString& text = QString())
        : TextTag(SERIAL_NUMBER, "TAG_SERIAL_NUMBER: ", text) {}
    static TagPointer decode(QIODevice* device);
    static QString format(const QByteArray& sixBytes);
};

class ContainerTag : public Tag {
public:
    // Children are shared pointers, so copying a container shares its child tags.
    ContainerTag(int id, const TagList& children = TagList()) : Tag(id), _children(children) {}
    // Returns the list by value; the tags in it are shared.
    TagList children() const override { return _children; }
    void append(const TagPointer& child) { _children.append(child); }

protected:
    QByteArray encodeChildren() const; // [id][low byte of length][children]
    QString printChildren(const char* title) const;
    static TagList decodeChildren(QIODevice* device, const char* name);

    TagList _children;
};

class SetParams : public ContainerTag {
public:
    explicit SetParams(const TagList& children = TagList()) : ContainerTag(SET_PARAMS, children) {}
    // The only containers that encode their children; Response and Report send just a header.
    QByteArray encode() const override { return encodeChildren(); }
};

class GetParams : public ContainerTag {
public:
    explicit GetParams(const TagList& children = TagList()) : ContainerTag(GET_PARAMS, children) {}
    QByteArray encode() const override { return encodeChildren(); }
};

class Response : public ContainerTag {
public:
    explicit Response(const TagList& children = TagList()) : ContainerTag(RESPONSE, children) {}
    QByteArray encode() const override; // [3][0]
    QString print() const override { return printChildren("TAG_RESPONSE:"); }
    static TagPointer decode(QIODevice* device);
};

class Report : public ContainerTag {
public:
    explicit Report(const TagList& children = TagList()) : ContainerTag(REPORT, children) {}
    QByteArray encode() const override; // [4][0]
    QString print() const override { return printChildren("TAG_REPORT:"); }
    static TagPointer decode(QIODevice* device);
};

// Both bytes are unsigned and printed as numbers. condition is 0 when only one byte arrived.
class Status : public Tag {
public:
    Status(unsigned char status = 0, unsigned char condition = 0)
        : Tag(STATUS), status(status), condition(condition) {}
    QByteArray encode() const override; // [7][0]
    QString print() const override;
    static TagPointer decode(QIODevice* device);

    unsigned char status;
    unsigned char condition;
};

class SpotId : public Tag {
public:
    explicit SpotId(const QList<int>& ids = QList<int>()) : Tag(SPOT_ID), ids(ids) {}
    QByteArray encode() const override;
    QString print() const override;
    static TagPointer decode(QIODevice* device);

    // Each id goes out as two bytes, and only the first 127 are sent.
    QList<int> ids;
};

class MeasIntensity : public Tag {
public:
    explicit MeasIntensity(const QList<float>& intensities = QList<float>())
        : Tag(MEAS_INTENSITY), intensities(intensities) {}
    QString print() const override;
    static TagPointer decode(QIODevice* device);

    // One float per four value bytes, in wire order.
    QList<float> intensities;
};

class MeasSpotPosition : public Tag {
public:
    // One 8-byte record: a 16-bit id and mag, with x and y converted from 16-bit fields by
    // decodeFloat_int16.
    struct Readings {
        int id = 0;
        float x = 0.0f;
        float y = 0.0f;
        int mag = 0;
    };
    explicit MeasSpotPosition(const QList<Readings>& readings = QList<Readings>())
        : Tag(MEAS_SPOT_POSITION), readings(readings) {}
    QString print() const override;
    static TagPointer decode(QIODevice* device);

    // Kept in wire order, which print relies on to pair readings into poses.
    QList<Readings> readings;
};

} // namespace tag

// Depth-first searches, in list order; null when not found.
QSharedPointer<tag::Status> get_status(const tag::TagList& tags);
// Finds a nested HwVersion, for example inside a Response.
QSharedPointer<tag::HwVersion> get_hw_version(const tag::TagList& tags);
QSharedPointer<tag::MeasSpotPosition> get_meas_spot_position(const tag::TagList& tags);

} // namespace nstar2
} // namespace zel
