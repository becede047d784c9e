#pragma once
// A simulated colour camera on a Unix stream socket (see README.md): answers an open request
// with its frames at the asked size and rate, a moving test pattern, and takes faults.
#include "sim/device/Device.h"
#include "zel/camera/CameraWire.h"

#include <cstdint>

namespace simcamera {

class Camera : public sim::Device {
public:
    struct Stats {
        int opens = 0;   // open requests answered with frames
        int refused = 0; // open requests answered with an error
        int closes = 0;  // clients that went while streaming
        uint64_t frames = 0;
        bool streaming = false;
    };

    // Listens on path; false with the reason.
    bool listen(const QString& path, QString* error);
    ~Camera() override;

    // Faults. busy: open requests are refused as with a camera another program holds.
    void setBusy(bool busy);
    // stalled: the camera stays connected but sends no frames.
    void setStalled(bool stalled);
    // The next count frames come at half the asked width, resp. with a row stride shorter than
    // a row of pixels.
    void badSize(int count);
    void badStride(int count);
    // The next count frames carry a pixel format other than RGB8, at the asked size and stride,
    // their bytes all zero.
    void badFormat(int count);
    // Open requests while busy are refused with this text (default "Device or resource busy").
    void setBusyText(const QString& text);

    Stats stats() const;
    // The test pattern of frame number at the given size, rows of stride bytes.
    static void pattern(uint64_t number, int width, int height, int stride, char* out);

protected:
    void received(const QByteArray& bytes) override;
    int64_t tick(int64_t now) override;
    bool noiseMayHold(unsigned char byte) const override { return byte != 'Z'; }
    void disconnected() override;
    void closed() override;
    void written(uint64_t tag, int64_t usec) override;

private:
    void refuse(zel::camera::wire::Kind, uint32_t errorKind, const QString& text);

    QString m_path;
    zel::camera::wire::Reader m_reader;
    bool m_busy = false;
    bool m_stalled = false;
    int m_badSize = 0;
    int m_badStride = 0;
    int m_badFormat = 0;
    QString m_busyText = QStringLiteral("Device or resource busy");
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    int64_t m_periodUsec = 0;
    int64_t m_due = 0;
    uint64_t m_number = 0;
    Stats m_stats;
};

} // namespace simcamera
