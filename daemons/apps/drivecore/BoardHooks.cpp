/*
 * Implements the link hooks by posting one LoopEvent to the sink for each reply, error or text. It
 * also sends every frame write through the fatal-stop guard.
 */
#include "BoardHooks.h"

#include "FatalStop.h"

#include "zel/serialport/SerialPort.h"
#include "zel/valdrimo3/mculink/Decoder.h"

namespace {
void postText(EventSink& sink, LoopEvent::Kind kind, const char* text) {
    LoopEvent e;
    e.kind = kind;
    e.setText(text);
    sink.post(e);
}
} // namespace

zel::valdrimo3::serialio::ReplyShapes BoardHooks::replyShapes() const {
    return &zel::valdrimo3::mculink::Decoder::shape;
}

void BoardHooks::replyCb(int id, const char* payload, int length) {
    LoopEvent e;
    e.kind = LoopEvent::Kind::Reply;
    // Each reply is stamped on arrival and tagged with the current frame number, which endFrame()
    // advances after each parse().
    e.at = DriveClock::now();
    e.setReply(id, payload, length);
    e.number = _frame;
    _sink.post(e);
}

void BoardHooks::linkErrorCb(const zel::valdrimo3::serialio::LinkError& error) {
    // The value as it is; its text is made by the owner.
    LoopEvent e;
    e.kind = LoopEvent::Kind::LinkError;
    e.linkError = error;
    _sink.post(e);
}

void BoardHooks::linkTextCb(const char* text) {
    postText(_sink, LoopEvent::Kind::LinkText, text);
}

int BoardHooks::writeFrameCb(zel::serialport::SerialPort& port, const unsigned char* data,
                             int length) {
    const fatalstop::FrameWrite write;
    // When the guard refuses, the call returns 0 without touching the port.
    return write.allowed() ? port.write(data, length) : 0;
}
