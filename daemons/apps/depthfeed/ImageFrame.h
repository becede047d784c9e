#pragma once
// From a camera frame to the JPEG bytes published on the image topic, without I/O.

#include "zel/camera/Camera.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <cstddef>
#include <functional>

// The colour stream size from the parameter text "WxH": exactly two parts split at "x", each a
// decimal integer (a part that is no number gives 0); anything else gives 960 x 540.
QSize parseResolution(const QString& text);

// Encodes the image as JPEG ("jpg") at quality 90 with Qt's image writer. False, with the
// writer's reason, when it fails; out is then left empty.
bool encodeJpeg(const QImage& image, QByteArray* out, QString* error);

// Turns each colour frame of one grab into the JPEG it publishes. A frame is skipped, and
// never published, when
//  - its width is 0 (no colour frame in the set): silently;
//  - its pixel format is not RGB8: logged the first time;
//  - its width or height differs from the size asked for, its row stride is shorter than a row
//    of RGB pixels, or its data is shorter than its rows: logged the first time;
//  - it cannot be encoded: logged the first time.
// The frame's pixels are wrapped without a copy; the JPEG is the only copy.
// Runs on the grab thread; the callbacks are called on it.
class FramePublisher {
public:
    enum class Outcome { Published, NoFrame, WrongFormat, Mismatch, EncodeFailed };
    using Publish = std::function<void(const QByteArray& jpeg)>;
    using Log = std::function<void(const QString& text)>;
    using Encode = std::function<bool(const QImage&, QByteArray*, QString*)>;

    FramePublisher(QSize expected, Publish publish, Log log, Encode encode = encodeJpeg);

    Outcome offer(int width, int height, int stride, const unsigned char* data, size_t size,
                  zel::camera::Format format = zel::camera::Format::Rgb8);

private:
    QSize m_expected;
    Publish m_publish;
    Log m_log;
    Encode m_encode;
    bool m_formatLogged = false;
    bool m_mismatchLogged = false;
    bool m_encodeLogged = false;
};
