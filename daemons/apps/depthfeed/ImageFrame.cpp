/*
 * Wraps a camera frame's pixels in a QImage, checks them against the requested size and format,
 * and hands them to a replaceable JPEG encoder. Only frames that pass every check and encode to
 * non-empty bytes reach the publish callback.
 */
#include "ImageFrame.h"

#include <QBuffer>
#include <QImageWriter>
#include <QStringList>

QSize parseResolution(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('x'), Qt::KeepEmptyParts);
    if (parts.size() != 2)
        return QSize(960, 540);
    return QSize(parts[0].toInt(), parts[1].toInt());
}

bool encodeJpeg(const QImage& image, QByteArray* out, QString* error) {
    out->clear();
    // The buffer writes straight into out, so the writer's bytes are the result.
    QBuffer buffer(out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpg");
    writer.setQuality(90);
    if (writer.write(image))
        return true;
    *error = writer.errorString();
    out->clear();
    return false;
}

FramePublisher::FramePublisher(QSize expected, Publish publish, Log log, Encode encode)
    : m_expected(expected), m_publish(std::move(publish)), m_log(std::move(log)),
      m_encode(std::move(encode)) {}

FramePublisher::Outcome FramePublisher::offer(int width, int height, int stride,
                                              const unsigned char* data, size_t size,
                                              zel::camera::Format format) {
    if (width <= 0)
        return Outcome::NoFrame;
    if (format != zel::camera::Format::Rgb8) {
        // Its bytes are no RGB pixels: encoded as such they would be a picture of noise.
        if (!m_formatLogged) {
            // Each of the three flags lets its kind of skip be logged once per publisher, and
            // process() makes one publisher per grab thread.
            m_formatLogged = true;
            m_log(QStringLiteral("Frame %1x%2 is not RGB8; such frames are skipped")
                      .arg(width)
                      .arg(height));
        }
        return Outcome::WrongFormat;
    }
    // The products are taken in qint64 so that stride * height cannot overflow int. For 960x540
    // the stride must be at least 2880 and the data at least 2880 * 540 = 1,555,200 bytes.
    const bool fits = width == m_expected.width() && height == m_expected.height() &&
                      static_cast<qint64>(stride) >= 3 * static_cast<qint64>(width) && data &&
                      static_cast<qint64>(size) >= static_cast<qint64>(stride) * height;
    if (!fits) {
        if (!m_mismatchLogged) {
            m_mismatchLogged = true;
            m_log(QStringLiteral("Frame %1x%2 with stride %3 (%4 bytes) does not match %5x%6; "
                                 "such frames are skipped")
                      .arg(width)
                      .arg(height)
                      .arg(stride)
                      .arg(size)
                      .arg(m_expected.width())
                      .arg(m_expected.height()));
        }
        return Outcome::Mismatch;
    }
    // The image points into the camera's buffer without a copy, so it must be encoded before
    // offer() returns.
    const QImage image(data, width, height, stride, QImage::Format_RGB888);
    QByteArray jpeg;
    QString error;
    // An encoder that reports success but yields no bytes also counts as a failure; its empty
    // reason is then logged as "no data".
    if (!m_encode(image, &jpeg, &error) || jpeg.isEmpty()) {
        if (!m_encodeLogged) {
            m_encodeLogged = true;
            m_log(QStringLiteral("JPEG encoding failed (%1); such frames are skipped")
                      .arg(error.isEmpty() ? QStringLiteral("no data") : error));
        }
        return Outcome::EncodeFailed;
    }
    m_publish(jpeg);
    return Outcome::Published;
}
