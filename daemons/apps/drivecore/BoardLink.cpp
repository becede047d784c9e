/*
 * Posts the link's replies, version texts, log texts and errors to the control loop as events. It
 * lets a transmit through only while the fatal-stop guard allows it.
 */
#include "BoardLink.h"

#include "ControlLoop.h"
#include "FatalStop.h"

namespace {
using Event = ControlLoop::Event;

void postText(ControlLoop& loop, Event::Kind kind, const char* text) {
    Event e;
    e.kind = kind;
    e.setText(text);
    loop.post(e);
}
} // namespace

void BoardLink::transmit() {
    const fatalstop::FrameWrite write;
    // When the guard refuses, McuLink::transmit() is not called at all.
    if (write.allowed())
        McuLink::transmit();
}

void BoardLink::replyCb(int id, const char* payload, int length) {
    Event e;
    e.kind = Event::Kind::Reply;
    // The reply is stamped when it arrives, before the loop takes the event.
    e.at = DriveClock::now();
    e.setReply(id, payload, length);
    _loop.post(e);
}

void BoardLink::hardwareVersionCb(const char* version) {
    postText(_loop, Event::Kind::HardwareVersion, version);
}

void BoardLink::softwareVersionCb(const char* version) {
    postText(_loop, Event::Kind::SoftwareVersion, version);
}

void BoardLink::logCb(const char* text) {
    postText(_loop, Event::Kind::LinkText, text);
}

void BoardLink::linkErrorCb(const zel::valdrimo3::serialio::LinkError& error) {
    // The value as it is; its text is made by the owner.
    Event e;
    e.kind = Event::Kind::LinkError;
    e.linkError = error;
    _loop.post(e);
}
