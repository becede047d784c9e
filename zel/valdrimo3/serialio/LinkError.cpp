/*
 * Builds LinkError values from a reply's shape and turns any value into the text of its exception
 * or log line. The factories copy only pointers and numbers, so a value can be made where nothing
 * may allocate and formatted later; message() and logText() are where the allocation happens.
 */
#include "zel/valdrimo3/serialio/LinkError.h"

#include "zel/valdrimo3/serialio/utils.h"

namespace zel::valdrimo3::serialio {

// The shape's missingText is kept alongside its name, so message() can give that text in place of
// the generic one.
LinkError LinkError::missingLength(const ReplyShape& shape) {
    LinkError e;
    e.code = Code::MissingLength;
    e.name = shape.name;
    e.missingText = shape.missingText;
    return e;
}

LinkError LinkError::lengthNotAllowed(const ReplyShape& shape, int length) {
    LinkError e;
    e.code = Code::LengthNotAllowed;
    e.name = shape.name;
    e.first = length;
    return e;
}

LinkError LinkError::shortBody(const ReplyShape& shape, int length, int left) {
    LinkError e;
    e.code = Code::ShortBody;
    e.name = shape.name;
    e.first = length;
    e.second = left;
    return e;
}

QString LinkError::message() const {
    // Width 2 is a minimum: 5 gives "05", while a checksum of 0x1a3f keeps all four digits.
    const auto hex = [](int value) {
        return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0'));
    };
    switch (code) {
    // No error breaks out to the empty string at the end.
    case Code::None:
        break;
    case Code::HeadInFrame:
        return QStringLiteral("Found HEAD in message body");
    case Code::BadEscape:
        return QStringLiteral("Invalid escape sequence 0x55 0x%1").arg(hex(first));
    case Code::TooLong:
        return QStringLiteral("Package length %1 too large").arg(first);
    case Code::Checksum:
        return QStringLiteral("Checksum mismatch - read:%1 calculated:%2")
            .arg(hex(first), hex(second));
    case Code::LineLost:
        return QStringLiteral("Error reading 1 byte");
    case Code::MissingLength:
        return missingText
                   ? QString::fromLatin1(missingText)
                   : QStringLiteral("Error getting length of %1 tag").arg(QLatin1String(name));
    case Code::LengthNotAllowed:
        return QStringLiteral("%1 length=%2 not allowed").arg(QLatin1String(name)).arg(first);
    case Code::ShortBody:
        return QStringLiteral("%1 length=%2 but only %3 bytes left in body")
            .arg(QLatin1String(name))
            .arg(first)
            .arg(second);
    case Code::UnknownTag:
        return QStringLiteral("Tag %1 not supported yet").arg(first);
    case Code::WriteFailed:
        return QStringLiteral("Error writing to serial port: %1 of %2 bytes written")
            .arg(first)
            .arg(second);
    }
    return QString();
}

QString LinkError::logText() const {
    // A Checksum error reads "Error: Checksum mismatch - …", while a tag error such as ShortBody
    // comes out exactly as message() gives it.
    return isFraming() ? QStringLiteral("Error: %1").arg(message()) : message();
}

} // namespace zel::valdrimo3::serialio
