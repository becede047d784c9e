#pragma once

#include "zel/valdrimo3/mculink/McuLink.h"

class ControlLoop;

// drivecore's link to the board, owned by its control loop: every callback of the link becomes
// one typed event of the loop (ControlLoop::Event), posted as it comes. A reply tag is handed
// over as its id and payload, undecoded; a text is copied into the event. No callback decodes,
// formats or allocates, so that reading the board allocates nothing on the control thread; the
// owner decodes the replies (McuLink).
//
// Threads. The link is used by one thread at a time: the control thread while the loop runs,
// the owner before start() and after end() (opening it, the stop at the end). Its events go to
// the loop's owner either way.
class BoardLink : public zel::valdrimo3::mculink::McuLink {
public:
    explicit BoardLink(ControlLoop& loop) : _loop(loop) {}

    // The link's transmit(), unless drivecore is ending on a fatal signal (FatalStop.h): the
    // zeros of its end are the last frame the board gets.
    void transmit();

protected:
    void replyCb(int id, const char* payload, int length) override;
    void hardwareVersionCb(const char* version) override;
    void softwareVersionCb(const char* version) override;
    void logCb(const char* text) override;
    void linkErrorCb(const zel::valdrimo3::serialio::LinkError& error) override;

private:
    ControlLoop& _loop;
};
