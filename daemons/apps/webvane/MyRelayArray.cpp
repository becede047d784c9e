/*
 * Applies switch bodies, one value per relay, through the parser shared with the digital outputs.
 */
#include "MyRelayArray.h"

#include "MyDigitalOutputArray.h"

MyRelayArray::~MyRelayArray() = default;

bool MyRelayArray::setData(const QByteArray& body) {
    return applySwitchArray(this, body, int(numRelays()), QStringLiteral("MyRelayArray"),
                            QStringLiteral("Expected array with two entries"));
}
