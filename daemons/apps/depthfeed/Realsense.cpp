/*
 * Runs the camera grab on a new QThread for each launch, with a controller on the main thread that
 * lets only one grab use the camera at a time. The worker's error() leads to quit(), and each
 * thread's finished() comes back to grabThread_finished(). That slot clears m_thread and then
 * either ends the application, if quit was asked, or launches the pending restart.
 */
#include "Realsense.h"

#include "ImageFrame.h"
#include "ValdrimoClient.h"

#include "zel/camera/Camera.h"
#include "zel/valdrimo/daemons/Log.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThread>

using zel::valdrimo::daemons::Log;

namespace {

void logText(const QString& text) {
    // Texts are dropped while there is no Log instance.
    if (Log* log = Log::instance)
        log->log(text, 0);
}

} // namespace

Realsense* Realsense::_impl = nullptr;

void Realsense::init() {
    _impl = new Realsense;
}

void Realsense::done() {
    delete _impl;
    _impl = nullptr;
}

Realsense::Realsense() = default;

Realsense::~Realsense() {
    stop();
    // Threads still alive are interrupted and joined before any is deleted; QPointer skips those
    // that their deleteLater has already removed.
    for (const QPointer<QThread>& thread : std::as_const(m_all)) {
        if (thread) {
            thread->requestInterruption();
            thread->wait();
        }
    }
    for (const QPointer<QThread>& thread : std::as_const(m_all))
        delete thread.data();
}

void Realsense::start() {
    if (m_quitting)
        return;
    if (m_thread) {
        // The camera is still the old thread's: the new one starts once it has finished.
        m_thread->requestInterruption();
        // stop() and quit() clear this, so a stop that arrives before the old thread ends cancels
        // the restart.
        m_restartPending = true;
        return;
    }
    launch();
}

void Realsense::launch() {
    // The counter numbers threads across the whole process for the Started and Stopped log lines.
    static int counter = 0;
    auto* thread = new QThread;
    m_thread = thread;
    m_all.append(thread);
    thread->setObjectName(QStringLiteral("Thread #%1").arg(counter++));

    auto* grab = new RealsenseGrab;
    grab->moveToThread(thread);
    connect(grab, &RealsenseGrab::error, this, &Realsense::errorString);
    connect(thread, &QThread::started, grab, &RealsenseGrab::process);
    connect(grab, &RealsenseGrab::finished, thread, &QThread::quit);
    // The worker deletes itself on the grab thread when it finishes; the thread object is deleted
    // on the main thread after its own finished().
    connect(grab, &RealsenseGrab::finished, grab, &QObject::deleteLater);
    connect(thread, &QThread::finished, this, &Realsense::grabThread_finished);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);

    thread->start();
    logText(QStringLiteral("Started %1").arg(thread->objectName()));
}

void Realsense::stop() {
    m_restartPending = false;
    if (m_thread)
        m_thread->requestInterruption();
}

void Realsense::quit() {
    m_quitting = true;
    m_restartPending = false;
    if (m_thread)
        m_thread->requestInterruption(); // grabThread_finished() ends the program
    else
        QCoreApplication::quit();
}

void Realsense::errorString(QString text) {
    logText(text);
    quit();
}

void Realsense::grabThread_finished() {
    auto* thread = qobject_cast<QThread*>(sender());
    if (!thread)
        return;
    logText(QStringLiteral("Stopped %1").arg(thread->objectName()));
    m_all.removeAll(QPointer<QThread>(thread));
    // This also drops entries whose threads have already been deleted.
    m_all.removeAll(QPointer<QThread>());
    if (thread != m_thread)
        return;
    m_thread = nullptr;
    if (m_quitting) {
        QCoreApplication::quit();
    } else if (m_restartPending) {
        m_restartPending = false;
        launch();
    }
}

void RealsenseGrab::process() {
    // The parameter is read on the grab thread at each launch, so a changed resolution takes
    // effect on the next grab.
    const QString resolution =
        ValdrimoClient::_impl
            ->getParameter(QStringLiteral("~/resolution"), QStringLiteral("960x540"))
            .toString();
    qDebug().noquote() << "res=" << resolution;
    const QSize size = parseResolution(resolution);
    // Every camera object lives inside the try block, so it is released, on failure too, before
    // finished() is emitted.
    try {
        namespace camera = zel::camera;
        camera::Config config;
        config.enableStream(camera::Stream::Color, -1, size.width(), size.height(),
                            camera::Format::Rgb8, 30);
        camera::Context context(camera::ApiVersion);
        camera::Pipeline pipeline(context);
        pipeline.start(config);
        FramePublisher publisher(
            size, [](const QByteArray& jpeg) { ValdrimoClient::_impl->setJpeg(jpeg); }, logText);
        while (!QThread::currentThread()->isInterruptionRequested()) {
            // Interruption is checked only between sets, so a stop takes effect after at most one
            // wait.
            const camera::FrameSet frames = pipeline.waitForFrames(1000);
            const camera::Frame& color = frames.colorFrame();
            publisher.offer(color.width(), color.height(), color.strideInBytes(), color.data(),
                            color.dataSize(), color.format());
        }
    } catch (const zel::camera::Error& e) {
        // This reaches Realsense::errorString() queued on the main thread, which logs the text and
        // quits.
        emit error(QString::fromStdString(zel::camera::errorText(e)));
    } catch (const std::exception& e) {
        emit error(QString::fromLocal8Bit(e.what()));
    }
    emit finished();
}
