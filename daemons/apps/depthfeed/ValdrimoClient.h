#pragma once

#include "zel/valdrimo/rpc/Client.h"

// depthfeed's bus client, one a process (_impl, made by init(), deleted by done()). It watches
// the subscriber set of its channel's image topic and starts and stops the grab accordingly;
// the grab thread publishes each image through setJpeg().
//
// Threads: made, connected and deleted on the main thread; setJpeg() is called from the grab
// thread (the client's publishers take any thread). Realsense::done() joins every grab thread
// before done() deletes the client.
class ValdrimoClient : public zel::valdrimo::rpc::Client {
    Q_OBJECT
public:
    static ValdrimoClient* _impl;
    static void init(int channel);
    static void done();

    explicit ValdrimoClient(int channel);
    int channel() const { return m_channel; }

    // Publishes the image of its channel: the JPEG, width, height and step 0, format "jpg".
    void setJpeg(const QByteArray& jpeg);

public slots:
    void on_is_connected();
    void on_is_disconnected();
    void on_image_info_changed(const zel::rpc::ClientInfoSet& clients);

private:
    int m_channel;
};
