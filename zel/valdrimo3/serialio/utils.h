#pragma once

#include "zel/valdrimo3/serialio/Tag.h"

#include <QByteArray>
#include <QList>
#include <QSharedPointer>
#include <QString>

class QIODevice;

namespace zel::valdrimo3::serialio {

class HwVersion;

// Frame bytes on the line.
constexpr unsigned char FrameHead = 0xAA;
constexpr unsigned char FrameEscape = 0x55;
constexpr unsigned char FrameEscapeXor = 0x20;
// The longest body the length field gives. The producer stops adding tags past 200 bytes, but a
// board may send any length, and a frame it announces is read whole.
constexpr int MaxBodyLength = 0xFFFF;

// Whether a byte after the head goes out as two: FrameEscape, then the byte ^ FrameEscapeXor.
constexpr bool isEscaped(unsigned char byte) {
    return byte == FrameHead || byte == FrameEscape;
}
// The checksum of bytes whose unsigned sum is sum: sum + checksum == 0 (mod 65536).
constexpr unsigned short checksumOfSum(unsigned int sum) {
    return static_cast<unsigned short>((0x10000u - (sum & 0xFFFFu)) & 0xFFFFu);
}
// The size on the line of the frame of a body of length bytes, whose unsigned sum is sum and of
// which escaped bytes are escaped: head, then length, body and checksum, each escaped byte two.
int frameLineSize(int length, unsigned int sum, int escaped);

void msleep(unsigned int ms);

// Two's complement of the byte sum, so that sum + checksum == 0 (mod 65536).
unsigned short calculate_checksum(const QByteArray& data);
// The same over size bytes at data, without allocating.
unsigned short calculate_checksum(const char* data, int size);

unsigned short decodeUInt16(const char* p);
short decodeInt16(const char* p);
unsigned int decodeUInt32(const char* p);
int decodeInt32(const char* p);
float decodeFloat(const char* p);
unsigned short decodeUInt16(const QByteArray& a);
short decodeInt16(const QByteArray& a);
unsigned int decodeUInt32(const QByteArray& a);
int decodeInt32(const QByteArray& a);
float decodeFloat(const QByteArray& a);

char* encodeUInt16(char* p, unsigned short value);
char* encodeInt16(char* p, short value);
char* encodeUInt32(char* p, unsigned int value);
char* encodeInt32(char* p, int value);
char* encodeFloat(char* p, float value);

QSharedPointer<Tag> findTag(const QList<QSharedPointer<Tag>>& tags, int id);
QSharedPointer<HwVersion> get_hw_version(const QList<QSharedPointer<Tag>>& tags);

// Allowed payload lengths of a reply: from min to max in steps of step.
struct LengthRule {
    int min;
    int max;
    int step;
    constexpr bool allows(int length) const {
        return length >= min && length <= max && (length - min) % step == 0;
    }
    static constexpr LengthRule exactly(int n) { return {n, n, 1}; }
    static constexpr LengthRule range(int from, int to) { return {from, to, 1}; }
};

// How a reply sits in a body after its id: its length rule, and the name N in its error texts;
// missingText replaces "Error getting length of N tag" where the reply has its own.
struct ReplyShape {
    const char* name;
    LengthRule rule;
    const char* missingText = nullptr;
};

// Reads a reply's length byte and payload after its id; throws TagException.
QByteArray readPayload(QIODevice* device, const ReplyShape& shape);

// The whole frame for a body: head, then length, body and checksum, escaped.
QByteArray makeFrame(const QByteArray& body);
// The same into a buffer of the caller's, whose capacity is kept for the next frame.
void makeFrame(const QByteArray& body, QByteArray& frame);
// Log dump of frame bytes: lines of up to 20 bytes, each "<prefix> xx xx ...\n".
QString dumpBytes(const char* prefix, const QByteArray& bytes);
// Room for the dump of n bytes with a prefix of two characters, terminating zero included.
constexpr int dumpRoom(int n) {
    return 3 * n + 3 * ((n + 19) / 20) + 1;
}
// The same dump into out without allocating, zero-terminated and cut at room; its length.
int dumpBytes(const char* prefix, const char* bytes, int n, char* out, int room);

} // namespace zel::valdrimo3::serialio
