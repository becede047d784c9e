/*
 * Builds request frames from tag lists and writes them to the serial port. produce concatenates
 * the tags' encodings, puts the body length in front, appends a checksum over length and body,
 * then escapes every byte after the 0xAA start byte. The produce_* methods choose the tag lists.
 * The send_* methods log a line when verbosity is above zero, then pass the frame to send.
 */
#include "zel/nstar2/Producer.h"

#include "zel/nstar2/Com.h"
#include "zel/nstar2/Convert.h"
#include "zel/serialport/SerialPort.h"

namespace zel {
namespace nstar2 {

using namespace tag;

namespace {

// Allocates fresh tags on each call, so every request list owns its own tags. All seven encode as
// bare [id][0] requests.
TagList identityRequests() {
    return TagList{TagPointer(new HwVersion),       TagPointer(new SwVersion),
                   TagPointer(new ProtocolVersion), TagPointer(new DateTime),
                   TagPointer(new NumberReceptors), TagPointer(new MaxNumberSpots),
                   TagPointer(new SerialNumber)};
}

// For example, 0xAA becomes 0x55 0x8A and 0x55 becomes 0x55 0x75, so a raw 0xAA appears only as
// the start byte.
void escapeInto(QByteArray& out, char byte) {
    const auto value = static_cast<unsigned char>(byte);
    if (value == 0xAA || value == 0x55) {
        out.append(static_cast<char>(0x55));
        out.append(static_cast<char>(value ^ 0x20));
    } else {
        out.append(byte);
    }
}

} // namespace

// A 25-byte frame gives two lines, of 20 and 5 bytes. An empty frame gives empty text.
QByteArray dumpFrame(const char* prefix, const QByteArray& frame) {
    QByteArray text;
    for (int i = 0; i < frame.size(); i += 20) {
        text += prefix;
        for (int j = i; j < frame.size() && j < i + 20; ++j) {
            text += ' ';
            text +=
                QByteArray::number(static_cast<unsigned char>(frame[j]), 16).rightJustified(2, '0');
        }
        text += '\n';
    }
    return text;
}

Producer::Producer(zel::serialport::SerialPort* port, const Com* com) : _port(port), _com(com) {}

QByteArray Producer::produce(const TagList& tags) const {
    QByteArray body;
    for (const TagPointer& t : tags) {
        body.append(t->encode());
    }
    // Two zero bytes hold the place of the length, which is written in once the body size is
    // known. The checksum then covers both length and body, before escaping.
    QByteArray plain(2, '\0');
    encodeUInt16(plain.data(), static_cast<unsigned short>(body.size()));
    plain.append(body);
    char check[2];
    encodeUInt16(check, calculate_checksum(plain));
    plain.append(check, 2);

    QByteArray frame(1, static_cast<char>(0xAA));
    for (char byte : plain) {
        escapeInto(frame, byte);
    }
    // Logging here is skipped when Com is null. The send_* methods call _com without this check,
    // so they need a non-null Com.
    if (_com && _com->verbosity() > 0) {
        _com->log(dumpFrame(">>", frame).constData());
    }
    return frame;
}

QByteArray Producer::produce_startup() const {
    return produce(
        TagList{TagPointer(new WaitNextMeas), TagPointer(new GetParams(identityRequests()))});
}

QByteArray Producer::produce_get_info() const {
    TagList params = identityRequests();
    // Adds five more bare requests to the identity requests.
    params << TagPointer(new ReportPreScaler) << TagPointer(new Range)
           << TagPointer(new SamplePeriod) << TagPointer(new NumberSpots) << TagPointer(new SpotId);
    return produce(TagList{TagPointer(new WaitNextMeas), TagPointer(new GetParams(params))});
}

QByteArray Producer::produce_set_automatic_report(bool enabled) const {
    // The Flag encoding gives [21][1][1] when enabled and [21][0] when disabled, wrapped in
    // SetParams.
    return produce(
        TagList{TagPointer(new SetParams(TagList{TagPointer(new ReportAuto(enabled ? 1 : 0))}))});
}

QByteArray Producer::produce_set_nodeids(const QList<int>& ids) const {
    // NumberSpots carries the count. With no ids it encodes as [18][0], because IfPositive writes
    // only positive values.
    return produce(TagList{TagPointer(new SetParams(
        TagList{TagPointer(new NumberSpots(ids.size())), TagPointer(new SpotId(ids))}))});
}

QByteArray Producer::produce_set_baudrate(int baud) const {
    return produce(
        TagList{TagPointer(new SetParams(TagList{TagPointer(new SerialBaudrate(baud))}))});
}

void Producer::send(const QByteArray& frame) {
    // With a null port the frame is dropped without notice.
    if (_port) {
        // A failed write shows as a missing reply.
        _port->write(reinterpret_cast<const unsigned char*>(frame.constData()),
                     static_cast<unsigned int>(frame.size()));
    }
}

void Producer::send_startup() {
    if (_com->verbosity() > 0) {
        _com->log("Sending init sensor");
    }
    send(produce_startup());
}

void Producer::send_get_info() {
    if (_com->verbosity() > 0) {
        _com->log("Get info");
    }
    send(produce_get_info());
}

void Producer::send_set_automatic_report(bool enabled) {
    if (_com->verbosity() > 0) {
        _com->log(enabled ? "Enabling automatic report" : "Disabling automatic report");
    }
    send(produce_set_automatic_report(enabled));
}

void Producer::send_set_nodeids(const QList<int>& ids) {
    if (_com->verbosity() > 0) {
        QString text = QStringLiteral("Set nodeids: [ ");
        for (int id : ids) {
            text += QStringLiteral("%1 ").arg(id);
        }
        text += QLatin1Char(']');
        _com->log(text.toLatin1().constData());
    }
    send(produce_set_nodeids(ids));
}

void Producer::send_set_baudrate(int baud) {
    if (_com->verbosity() > 0) {
        _com->log(QStringLiteral("set baudrate to %1").arg(baud).toLatin1().constData());
    }
    send(produce_set_baudrate(baud));
}

} // namespace nstar2
} // namespace zel
