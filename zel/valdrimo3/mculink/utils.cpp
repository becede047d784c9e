/*
 * Out-of-line forwarders: each function calls the serialio function of the same name with the same
 * arguments and returns its result unchanged, so byte order and value ranges are those of the
 * framing layer.
 */
#include "zel/valdrimo3/mculink/utils.h"

namespace zel::valdrimo3::mculink {

unsigned short decodeUInt16(const char* p) {
    return serialio::decodeUInt16(p);
}

short decodeInt16(const char* p) {
    return serialio::decodeInt16(p);
}

unsigned int decodeUInt32(const char* p) {
    return serialio::decodeUInt32(p);
}

int decodeInt32(const char* p) {
    return serialio::decodeInt32(p);
}

float decodeFloat(const char* p) {
    return serialio::decodeFloat(p);
}

// The returned pointer is the position after the bytes just written, which TagWriter takes as its
// next write position.
char* encodeUInt16(char* p, unsigned short value) {
    return serialio::encodeUInt16(p, value);
}

char* encodeInt16(char* p, short value) {
    return serialio::encodeInt16(p, value);
}

char* encodeUInt32(char* p, unsigned int value) {
    return serialio::encodeUInt32(p, value);
}

char* encodeInt32(char* p, int value) {
    return serialio::encodeInt32(p, value);
}

char* encodeFloat(char* p, float value) {
    return serialio::encodeFloat(p, value);
}

} // namespace zel::valdrimo3::mculink
