#pragma once
// The one connection to the robot API server, at "Network/valdrimo". Every other robot object of
// webvane works over it. Created first of the robot objects and destroyed last; pumped by main's
// 100 ms timer on the main thread, where all robot API events run.

#include "utils.h"

#include "zel/valdrimo/api2/Com.h"

// Binds a robot object to MyCom's connection (if it is not already) and re-arms its idle
// countdown: the objects that subscribe only while clients keep asking. Any thread.
void bindWhileAsked(zel::valdrimo::api2::ComObject* object, IdleCountdown& idle);

class MyCom : public zel::valdrimo::api2::Com, public Singleton<MyCom> {
public:
    // Starts connecting (with automatic reconnect) without waiting for the server.
    MyCom();
    ~MyCom() override;

protected:
    void connectedEvent() override;
    void connectionClosedEvent() override;
};
