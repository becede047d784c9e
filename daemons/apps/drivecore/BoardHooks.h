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
// Threads: called on the thread that uses the link (the control thread while the loop runs).
class BoardHooks : public zel::valdrimo3::serialio::LinkHooks {
public:
    explicit BoardHooks(EventSink& sink) : _sink(sink) {}

protected:
    zel::valdrimo3::serialio::ReplyShapes replyShapes() const override;
    void replyCb(int id, const char* payload, int length) override;
    void linkErrorCb(const zel::valdrimo3::serialio::LinkError& error) override;
    void linkTextCb(const char* text) override;
    int writeFrameCb(zel::serialport::SerialPort& port, const unsigned char* data,
                     int length) override;

private:
    EventSink& _sink;
};
