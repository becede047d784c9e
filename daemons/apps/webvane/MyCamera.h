#pragma once
// The camera, subscribed only while clients keep asking: every singleton() binds it to MyCom's
// connection and re-arms a countdown of 10 one-second ticks; when it runs out the camera is
// unbound, so the camera daemon grabs only while somebody looks. Images come undecoded (JPEG).

#include "utils.h"

#include "zel/valdrimo/api2/Robot.h"

class MyCamera : public zel::valdrimo::api2::Camera, public Singleton<MyCamera> {
public:
    MyCamera();
    ~MyCamera() override;
    // Any thread; null before init() and after done().
    static MyCamera* singleton();

private:
    IdleCountdown m_idle;
};
