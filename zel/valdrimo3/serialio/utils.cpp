/*
 * Provides the link's byte-level helpers: checksums, little-endian reads and writes of 16- and
 * 32-bit values, reply payload reading, framing with head and escaping, hex dumps and queue key
 * text. makeFrame and frameLineSize apply the same escape and checksum rules, so a frame's size on
 * the line can be planned before the frame is built. The char* variants write into the caller's
 * buffers without allocating.
 */
#include "zel/valdrimo3/serialio/utils.h"

#include "zel/valdrimo3/serialio/LinkError.h"
#include "zel/valdrimo3/serialio/TagException.h"
#include "zel/valdrimo3/serialio/VersionTags.h"

#include <QIODevice>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace zel::valdrimo3::serialio {

void msleep(unsigned int ms) {
    ::usleep(ms * 1000);
}

// Bytes are summed as unsigned, so values above 0x7F count as 128 to 255; only the low 16 bits of
// the sum reach the checksum. Example: bytes 0x01 and 0xFF sum to 0x100, giving checksum 0xFF00.
unsigned short calculate_checksum(const char* data, int size) {
    unsigned int sum = 0;
    for (int i = 0; i < size; ++i) {
        sum += static_cast<unsigned char>(data[i]);
    }
    return checksumOfSum(sum);
}

unsigned short calculate_checksum(const QByteArray& data) {
    return calculate_checksum(data.constData(), data.size());
}

namespace {
template <class T> T readLe(const char* p) {
    // The bytes are assembled lowest first into an unsigned integer of T's size, and its bits are
    // then copied into T. Signed and float values are therefore read by bit pattern, whatever the
    // host byte order. Bytes 0x34, 0x12 give 0x1234.
    typename std::conditional<sizeof(T) == 2, unsigned short, unsigned int>::type raw = 0;
    for (unsigned i = 0; i < sizeof(T); ++i) {
        raw |= static_cast<decltype(raw)>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    T value;
    std::memcpy(&value, &raw, sizeof(T));
    return value;
}

template <class T> char* writeLe(char* p, T value) {
    // T's bit pattern is copied into an unsigned integer and written lowest byte first. The
    // returned position after the written bytes lets calls be chained.
    typename std::conditional<sizeof(T) == 2, unsigned short, unsigned int>::type raw;
    std::memcpy(&raw, &value, sizeof(T));
    for (unsigned i = 0; i < sizeof(T); ++i) {
        p[i] = static_cast<char>((raw >> (8 * i)) & 0xFF);
    }
    return p + sizeof(T);
}

// Reads from an array that may be shorter than the value: missing bytes count as 0.
template <class T> T readLe(const QByteArray& a) {
    // A zero-filled buffer stands in for the missing bytes: an array holding only 0x05, read as a
    // 16-bit value, gives 5.
    char buf[sizeof(T)] = {};
    std::memcpy(buf, a.constData(), std::min<size_t>(sizeof(T), a.size()));
    return readLe<T>(buf);
}
} // namespace

unsigned short decodeUInt16(const char* p) {
    return readLe<unsigned short>(p);
}
short decodeInt16(const char* p) {
    return readLe<short>(p);
}
unsigned int decodeUInt32(const char* p) {
    return readLe<unsigned int>(p);
}
int decodeInt32(const char* p) {
    return readLe<int>(p);
}
float decodeFloat(const char* p) {
    return readLe<float>(p);
}
unsigned short decodeUInt16(const QByteArray& a) {
    return readLe<unsigned short>(a);
}
short decodeInt16(const QByteArray& a) {
    return readLe<short>(a);
}
unsigned int decodeUInt32(const QByteArray& a) {
    return readLe<unsigned int>(a);
}
int decodeInt32(const QByteArray& a) {
    return readLe<int>(a);
}
float decodeFloat(const QByteArray& a) {
    return readLe<float>(a);
}

char* encodeUInt16(char* p, unsigned short value) {
    return writeLe(p, value);
}
char* encodeInt16(char* p, short value) {
    return writeLe(p, value);
}
char* encodeUInt32(char* p, unsigned int value) {
    return writeLe(p, value);
}
char* encodeInt32(char* p, int value) {
    return writeLe(p, value);
}
char* encodeFloat(char* p, float value) {
    return writeLe(p, value);
}

QSharedPointer<Tag> findTag(const QList<QSharedPointer<Tag>>& tags, int id) {
    for (const QSharedPointer<Tag>& tag : tags) {
        // Null entries are skipped, and the first tag with the id wins.
        if (tag && tag->id == id) {
            return tag;
        }
    }
    return QSharedPointer<Tag>();
}

QSharedPointer<HwVersion> get_hw_version(const QList<QSharedPointer<Tag>>& tags) {
    // Null when no tag has HwVersion's id or when the tag found is not a HwVersion.
    return findTag(tags, HwVersion::Id).dynamicCast<HwVersion>();
}

QByteArray readPayload(QIODevice* device, const ReplyShape& shape) {
    char c;
    if (!device->getChar(&c)) {
        throw TagException(LinkError::missingLength(shape).message());
    }
    const int length = static_cast<unsigned char>(c);
    // Checked before anything else is read, so a disallowed length throws without consuming
    // payload bytes.
    if (!shape.rule.allows(length)) {
        throw TagException(LinkError::lengthNotAllowed(shape, length).message());
    }
    const QByteArray payload = device->read(length);
    // read() returns fewer bytes when the device holds less; a short payload throws instead of
    // being decoded.
    if (payload.size() < length) {
        throw TagException(LinkError::shortBody(shape, length, payload.size()).message());
    }
    return payload;
}

int frameLineSize(int length, unsigned int sum, int escaped) {
    const auto low = static_cast<unsigned char>(length & 0xFF);
    const auto high = static_cast<unsigned char>((length >> 8) & 0xFF);
    // The checksum covers the two length bytes as well as the body, so they are added to the
    // body's sum before the checksum's own bytes are checked for escaping. Example: a 3-byte body
    // with no escaped bytes anywhere gives 1 + 1 + 1 + 3 + 0 + 1 + 1 = 8.
    const unsigned short check = checksumOfSum(sum + low + high);
    const auto onLine = [](unsigned char b) { return isEscaped(b) ? 2 : 1; };
    return 1 + onLine(low) + onLine(high) + length + escaped +
           onLine(static_cast<unsigned char>(check & 0xFF)) +
           onLine(static_cast<unsigned char>(check >> 8));
}

void makeFrame(const QByteArray& body, QByteArray& frame) {
    char len[2];
    encodeUInt16(len, static_cast<unsigned short>(body.size()));
    // The sum runs over the length bytes and the body, the same bytes that frameLineSize counts.
    unsigned int sum = static_cast<unsigned char>(len[0]) + static_cast<unsigned char>(len[1]);
    for (char c : body) {
        sum += static_cast<unsigned char>(c);
    }
    char check[2];
    encodeUInt16(check, checksumOfSum(sum));

    // Room for every byte escaped, then cut to what was written: within the capacity the frame
    // keeps, neither allocates.
    frame.resize(1 + 2 * (2 + body.size() + 2));
    char* out = frame.data();
    *out++ = static_cast<char>(FrameHead);
    const auto put = [&out](char c) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (isEscaped(b)) {
            *out++ = static_cast<char>(FrameEscape);
            *out++ = static_cast<char>(b ^ FrameEscapeXor);
        } else {
            *out++ = c;
        }
    };
    put(len[0]);
    put(len[1]);
    for (char c : body) {
        put(c);
    }
    put(check[0]);
    put(check[1]);
    // Cuts the frame to the bytes actually written; out moved two places for each escaped byte.
    frame.resize(static_cast<int>(out - frame.constData()));
}

QByteArray makeFrame(const QByteArray& body) {
    QByteArray frame;
    frame.reserve(body.size() + body.size() / 8 + 8);
    makeFrame(body, frame);
    return frame;
}

QString dumpBytes(const char* prefix, const QByteArray& bytes) {
    QString text;
    for (int i = 0; i < bytes.size(); ++i) {
        // Each run of 20 bytes starts with the prefix and ends with a newline after its 20th byte
        // or after the last byte.
        if (i % 20 == 0) {
            text += QLatin1String(prefix);
        }
        text += QStringLiteral(" %1").arg(static_cast<unsigned char>(bytes[i]), 2, 16,
                                          QLatin1Char('0'));
        if (i % 20 == 19 || i == bytes.size() - 1) {
            text += QLatin1Char('\n');
        }
    }
    return text;
}

int dumpBytes(const char* prefix, const char* bytes, int n, char* out, int room) {
    static const char digits[] = "0123456789abcdef";
    const int prefixLength = static_cast<int>(std::strlen(prefix));
    int at = 0;
    const auto put = [&](char c) {
        // Writing stops at room - 1 so the terminating zero always fits; later characters are
        // dropped while the loop still runs to the end.
        if (at < room - 1) {
            out[at++] = c;
        }
    };
    for (int i = 0; i < n; ++i) {
        if (i % 20 == 0) {
            for (int p = 0; p < prefixLength; ++p) {
                put(prefix[p]);
            }
        }
        const auto byte = static_cast<unsigned char>(bytes[i]);
        put(' ');
        put(digits[byte >> 4]);
        put(digits[byte & 0x0F]);
        if (i % 20 == 19 || i == n - 1) {
            put('\n');
        }
    }
    // With room 0 nothing is written, not even the zero, and 0 is returned.
    if (room > 0) {
        out[at] = '\0';
    }
    return at;
}

namespace {
// The decimal text of value at out: its length.
int writeDecimal(char* out, int value) {
    // Most keys are ids and selectors below 100.
    if (value >= 0 && value < 10) {
        out[0] = static_cast<char>('0' + value);
        return 1;
    }
    if (value >= 10 && value < 100) {
        out[0] = static_cast<char>('0' + value / 10);
        out[1] = static_cast<char>('0' + value % 10);
        return 2;
    }
    // Eleven places hold the ten digits of the largest magnitude with one to spare. Digits come
    // out lowest first and are copied back in reverse.
    char digits[11];
    int n = 0;
    // In unsigned arithmetic, so that the most negative int has its digits too.
    unsigned int magnitude = value < 0 ? 0u - static_cast<unsigned int>(value) : value;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    int at = 0;
    if (value < 0) {
        out[at++] = '-';
    }
    while (n > 0) {
        out[at++] = digits[--n];
    }
    return at;
}
} // namespace

// Example: TagKey::selector(12, 3) writes "12 3" and TagKey::value(7, true) writes "7_1". The
// returned length leaves out the zero.
int TagKey::write(char* out) const {
    int at = writeDecimal(out, id);
    if (form != Form::Id) {
        out[at++] = form == Form::Selector ? ' ' : '_';
        at += writeDecimal(out + at, field);
    }
    out[at] = '\0';
    return at;
}

QString TagKey::text() const {
    // MaxText + 1 characters leave room for the zero that write() always appends.
    char out[MaxText + 1];
    return QString::fromLatin1(out, write(out));
}

} // namespace zel::valdrimo3::serialio
