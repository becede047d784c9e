#pragma once
// Runs the test's Qt events until done() holds; false after ms milliseconds.

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace clawtest {

inline bool waitUntil(const std::function<bool()>& done, int ms = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace clawtest
