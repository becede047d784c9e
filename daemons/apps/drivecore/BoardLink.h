#pragma once

#include "LoopEvent.h"

#include "zel/valdrimo3/mculink/McuLink.h"
#include "zel/valdrimo3/serialio/LinkHooks.h"

// drivecore's link to the board, owned by its control loop: the board's adapter, which writes
// what the link reports into the sink it is handed, one typed event (LoopEvent) for each, posted
// as it comes. Through the link's hooks (LinkHooks.h) a reply tag is handed over as its id and
// payload, undecoded, the link's errors as values and its texts as they were made, so that
// reading the board allocates nothing on the control thread; the owner decodes the replies
// (McuLink). Every frame the link writes, the version request of open() included, goes through
// writeFrameCb() and so through the fatal-signal stop's guard (FatalStop.h): once drivecore
// ends on a fatal signal, the zeros of its end are the last frame the board gets.
//
// Threads. The link is used by one thread at a time: the control thread while the loop runs,
// the owner before start() and after end() (opening it, the stop at the end). Its events go to
// the sink either way.
class BoardLink : public zel::valdrimo3::mculink::McuLink,
                  public zel::valdrimo3::serialio::LinkHooks {
public:
    explicit BoardLink(EventSink& sink) : _sink(sink) {}

protected:
    void hardwareVersionCb(const char* version) override;
    void softwareVersionCb(const char* version) override;
    void logCb(const char* text) override;

    zel::valdrimo3::serialio::ReplyShapes replyShapes() const override;
    void replyCb(int id, const char* payload, int length) override;
    void linkErrorCb(const zel::valdrimo3::serialio::LinkError& error) override;
    void linkTextCb(const char* text) override;
    int writeFrameCb(zel::serialport::SerialPort& port, const unsigned char* data,
                     int length) override;

private:
    EventSink& _sink;
};
