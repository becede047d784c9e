#pragma once
// The Qt side of the tests that put a bus client of their own next to busprobe.

#include "testkit.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <functional>
#include <string>

namespace busprobetest {

// The test program's QCoreApplication, made on the first call. Its name is the test client's
// name on the bus, as busprobe prints it.
inline QCoreApplication* application(const char* name) {
    static int argc = 1;
    static std::string storage = name;
    static char* argv[] = {storage.data(), nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return app;
}

// Runs the Qt event loop until `done` holds or the deadline passes.
inline bool spinUntil(const std::function<bool()>& done, testkit::Deadline deadline) {
    QEventLoop loop;
    QTimer tick;
    tick.start(5);
    while (!done()) {
        if (testkit::Clock::now() > deadline)
            return false;
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace busprobetest
