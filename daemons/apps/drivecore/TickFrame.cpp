#include "TickFrame.h"

namespace {
// The link's escape: these two bytes go out as two bytes each after the head.
constexpr unsigned char kHead = 0xAA;
constexpr unsigned char kEscape = 0x55;

int onLine(unsigned int byte) {
    byte &= 0xFFu;
    return byte == kHead || byte == kEscape ? 2 : 1;
}
} // namespace

BodyBytes BodyBytes::of(const unsigned char* bytes, int size) {
    BodyBytes b;
    for (int i = 0; i < size; ++i) {
        b.sum += bytes[i];
        b.escaped += onLine(bytes[i]) - 1;
    }
    b.length = size > 0 ? size : 0;
    return b;
}

BodyBytes& BodyBytes::operator+=(const BodyBytes& more) {
    length += more.length;
    sum += more.sum;
    escaped += more.escaped;
    return *this;
}

BodyBytes& BodyBytes::operator-=(const BodyBytes& less) {
    length -= less.length;
    sum -= less.sum;
    escaped -= less.escaped;
    return *this;
}

int lineSize(const BodyBytes& body) {
    const unsigned int low = unsigned(body.length) & 0xFFu;
    const unsigned int high = (unsigned(body.length) >> 8) & 0xFFu;
    // The checksum makes the length bytes, the body and itself add up to 0 (16 bits).
    const unsigned int checksum = (0x10000u - ((low + high + body.sum) & 0xFFFFu)) & 0xFFFFu;
    return 1 + onLine(low) + onLine(high) + body.length + body.escaped + onLine(checksum) +
           onLine(checksum >> 8);
}
