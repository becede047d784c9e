#pragma once

#include "zel/valdrimo3/serialio/LinkError.h"

namespace zel::serialport {
class SerialPort;
}

namespace zel::valdrimo3::serialio {

struct ReplyShape;

// How each reply id sits in a frame body: its shape, or null for an id that the decoder refuses.
using ReplyShapes = const ReplyShape* (*)(int id);

// What a link's owner takes in place of decoded replies and made texts, for a thread that must
// not allocate (drivecore's control thread). The owner hands them to the link as it opens it
// (Com::open(device, hooks)), and from then until close():
//  - parse() checks each frame's body against replyShapes() and hands each of its reply tags to
//    replyCb() as its id and payload, undecoded, in place of the version callbacks, parse_i() and
//    the tags' print() texts: the owner has them decoded where it may allocate (deliver()). A
//    frame's tags come one after another, in order, nothing else between them, within one
//    parse(), so that the owner can hand them to deliver() together, as the frame they were;
//  - transmit() and parse() report a dropped frame or a failed write to linkErrorCb() as a value,
//    in place of its log text;
//  - the producer's and the parser's texts ("Sending %1 bytes", "Skipping tag %1", "Package
//    length: %1", the frame dumps) go to linkTextCb(), made without allocating, in place of the
//    delegates' texts (Com's own texts still go to logCb());
//  - every write of frame bytes, each piece of transmit() and the version request of open(), is
//    made by writeFrameCb(), so that one guard of the owner's holds around all of them.
// The calls come on the thread that calls the link; texts and payloads are valid during the call.
class LinkHooks {
public:
    virtual ~LinkHooks() = default;

    virtual ReplyShapes replyShapes() const = 0;
    virtual void replyCb(int id, const char* payload, int length) = 0;
    virtual void linkErrorCb(const LinkError& error) = 0;
    virtual void linkTextCb(const char* text) = 0;
    // Writes the bytes with port.write() and returns its result; or writes nothing and returns 0,
    // which leaves the frame queued.
    virtual int writeFrameCb(zel::serialport::SerialPort& port, const unsigned char* data,
                             int length) = 0;
};

} // namespace zel::valdrimo3::serialio
