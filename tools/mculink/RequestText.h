#pragma once

#include <QString>
#include <QVector>

#include <array>
#include <optional>

// How the request table reads the texts typed into its Value cells. No text is rejected
// except an address with an octet above 255: unreadable numbers read as 0, missing parts as
// "0", superfluous parts are ignored. A value (speed, PWM, mode, ...) beyond its field is
// clamped to it, never wrapped into another value; a bit mask (outputs, relays, CAN data)
// keeps its low 8 bits, one bit per line.
namespace requesttext {

// A decimal integer (blanks around it allowed) clamped to [min, max]; a number too long for
// any integer type clamps by its sign; anything else reads as 0 (then clamped).
int integer(const QString& text, int min, int max);
// integer() over the whole int range.
int integer(const QString& text);
// integer() != 0.
bool flag(const QString& text);
// integer() clamped to 0..255.
unsigned char byte(const QString& text);
// The low 8 bits of integer(), in two's complement: 257 is 1, -1 is 0xFF.
unsigned char mask(const QString& text);
// A floating-point number with "." as decimal point; 0 when unreadable.
float real(const QString& text);
// The text split at every single blank (empty parts read as 0), filled up with "0" to n
// parts; the first n read as real().
QVector<float> reals(const QString& text, int n);

// "address netmask" in dotted form, each filled up with 0 octets (a missing mask is
// 0.0.0.0), first octet in the high byte. Nothing when an octet is above 255.
struct Address {
    unsigned int address = 0;
    unsigned int mask = 0;
};
std::optional<Address> address(const QString& text);

// "id byte byte ..." in hexadecimal: the identifier clamped to 0x7FF (0 when it does not
// read as a 16-bit number), as many data bytes as parts follow, at most 8, each the low 8
// bits of a 16-bit number (0 when it does not read as one).
struct CanFrame {
    unsigned short id = 0;
    unsigned char dlc = 0;
    std::array<unsigned char, 8> data{};
};
CanFrame can(const QString& text);

} // namespace requesttext
