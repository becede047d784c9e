#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QThread;

// The grab controller, one a process (_impl, made by init(), deleted by done()): starts a grab
// thread while the image topic has subscribers, stops it when they are gone, and ends the
// program after the grab thread has finished.
//
// Threads: every slot runs on the main thread. A grab thread only reports back through its
// worker's error() and its own finished(), both queued here.
//
// Contract beyond the plain start/stop:
//  - One camera user at a time: start() while a grab thread runs asks it to stop and starts
//    the new one only once the old one has finished (and so released the camera).
//  - A quit is never lost: once quit() was called the program ends as soon as no grab thread
//    runs, whether the thread finished before or after the call; no new grab starts.
//  - The destructor asks every grab thread still there to stop and joins it, so none outlives
//    the bus client it publishes through (ValdrimoClient::done() comes after done()).
class Realsense : public QObject {
    Q_OBJECT
public:
    static Realsense* _impl;
    static void init();
    static void done();

    Realsense();
    ~Realsense() override;

public slots:
    void start();
    void stop();
    void quit();
    void errorString(QString text);
    void grabThread_finished();

private:
    void launch();

    QThread* m_thread = nullptr;    // the current grab thread
    QList<QPointer<QThread>> m_all; // every grab thread not yet deleted
    bool m_restartPending = false;
    bool m_quitting = false;
};

// The worker on a grab thread: opens the camera, publishes each colour frame as JPEG until the
// thread is asked to stop or the camera fails, then emits finished() (error() first on a
// failure). The camera is released before finished().
class RealsenseGrab : public QObject {
    Q_OBJECT
signals:
    void finished();
    void error(QString err);

public slots:
    void process();
};
