#pragma once

#include "LoopEvent.h"

#include "zel/valdrimo3/serialio/LinkHooks.h"

// The hooks drivecore's link is opened with (LinkHooks.h): they write what the link reports into
// the sink they are handed (the control loop), one typed event (LoopEvent) for each, posted as it
// comes. A reply tag is handed over as its id and payload, undecoded, the link's errors as values
// and its texts as they were made, so that reading the board allocates nothing on the control
// thread; the main thread has the link decode and dispatch the replies (Com::deliver()). Every
// frame the link writes, the version request of open() included, goes through writeFrameCb()
// and so through the fatal-signal stop's guard (FatalStop.h): once drivecore ends on a fatal
// signal, the zeros of its end are the last frame the board gets.
//
// A reply's event carries the number of the frame it came in, so that the owner hands a frame's
// replies to the link's dispatch together (all their texts before the first callback, as the
// link does for a frame it decodes itself): the user of the link ends each frame (endFrame())
// when a parse() returns.
//
// Threads: called on the thread that uses the link (the control thread while the loop runs).
class BoardHooks : public zel::valdrimo3::serialio::LinkHooks {
public:
    explicit BoardHooks(EventSink& sink) : _sink(sink) {}

    // After a parse() of the link: the replies posted from now on are of another frame.
    void endFrame() { ++_frame; }

protected:
    zel::valdrimo3::serialio::ReplyShapes replyShapes() const override;
    void replyCb(int id, const char* payload, int length) override;
    void linkErrorCb(const zel::valdrimo3::serialio::LinkError& error) override;
    void linkTextCb(const char* text) override;
    int writeFrameCb(zel::serialport::SerialPort& port, const unsigned char* data,
                     int length) override;

private:
    EventSink& _sink;
    qint64 _frame = 0;
};
