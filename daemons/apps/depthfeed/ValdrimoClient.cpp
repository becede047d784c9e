/*
 * Binds the bus client to one image channel. The constructor picks that channel's info signal, and
 * setJpeg() and on_is_connected() pick that channel's setters. Subscriber changes and disconnects
 * then drive Realsense's start and stop.
 */
#include "ValdrimoClient.h"

#include "Realsense.h"

#include <QDebug>

ValdrimoClient* ValdrimoClient::_impl = nullptr;

void ValdrimoClient::init(int channel) {
    _impl = new ValdrimoClient(channel);
}

void ValdrimoClient::done() {
    delete _impl;
    _impl = nullptr;
}

ValdrimoClient::ValdrimoClient(int channel)
    : zel::valdrimo::rpc::Client(nullptr), m_channel(channel) {
    using Base = zel::valdrimo::rpc::Client;
    // Channel 0 is the default, and any value outside 1 to 3 also uses image0, both here and in
    // the setters below.
    void (Base::*infoChanged)(const zel::rpc::ClientInfoSet&) = &Base::image0_info_changed;
    switch (channel) {
    case 1:
        infoChanged = &Base::image1_info_changed;
        break;
    case 2:
        infoChanged = &Base::image2_info_changed;
        break;
    case 3:
        infoChanged = &Base::image3_info_changed;
        break;
    default:
        break;
    }
    connect(this, infoChanged, this, &ValdrimoClient::on_image_info_changed);
    connect(this, &Base::is_connected, this, &ValdrimoClient::on_is_connected);
    connect(this, &Base::is_disconnected, this, &ValdrimoClient::on_is_disconnected);
    setAutoReconnectEnabled(true, 200);
}

void ValdrimoClient::setJpeg(const QByteArray& jpeg) {
    const QString format = QStringLiteral("jpg");
    switch (m_channel) {
    case 1:
        set_image1(jpeg, 0, 0, 0, format);
        break;
    case 2:
        set_image2(jpeg, 0, 0, 0, format);
        break;
    case 3:
        set_image3(jpeg, 0, 0, 0, format);
        break;
    default:
        set_image0(jpeg, 0, 0, 0, format);
        break;
    }
}

// This runs on every connect, the automatic reconnects included, so the channel's info is enabled
// again each time.
void ValdrimoClient::on_is_connected() {
    switch (m_channel) {
    case 1:
        set_zel_valdrimo_rpc_image1_info_enabled(true);
        break;
    case 2:
        set_zel_valdrimo_rpc_image2_info_enabled(true);
        break;
    case 3:
        set_zel_valdrimo_rpc_image3_info_enabled(true);
        break;
    default:
        set_zel_valdrimo_rpc_image0_info_enabled(true);
        break;
    }
}

void ValdrimoClient::on_is_disconnected() {
    // This only stops the grab; a new grab starts on the next info change that has subscribers.
    if (Realsense::_impl)
        Realsense::_impl->stop();
}

void ValdrimoClient::on_image_info_changed(const zel::rpc::ClientInfoSet& clients) {
    qDebug() << "on_image_info_changed " << clients.size();
    // Realsense is made after the client, so a change that arrives before Realsense::init() is
    // ignored.
    if (!Realsense::_impl)
        return;
    // A non-empty set calls start() even while a grab runs; start() then stops that grab and
    // launches a new one once it has finished.
    if (clients.isEmpty())
        Realsense::_impl->stop();
    else
        Realsense::_impl->start();
}
