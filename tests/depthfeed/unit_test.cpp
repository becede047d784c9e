// depthfeed's logic without the bus: the command line, the resolution parameter, the frame to
// JPEG step with its skips, and the camera socket's codec.

#include "CommandLine.h"
#include "ImageFrame.h"
#include "chunkfeed.h"
#include "sim/camera/CameraSim.h"
#include "zel/camera/Camera.h"
#include "zel/camera/CameraWire.h"

#include <gtest/gtest.h>

#include <QImage>

#include <vector>

namespace {

// For Run rows only, the channel, verbosity and server are checked. A channel outside 0 to 3, or
// with extra text, is MalformedUsage. Text with no number reads as 0. -server, -device, -vvv and
// words without a dash give Usage.
TEST(DepthfeedCommandLine, WordsTable) {
    struct Case {
        QStringList args;
        CommandLine::Outcome outcome;
        int channel;
        int verbosity;
        const char* server;
    };
    using O = CommandLine::Outcome;
    const Case cases[] = {
        {{}, O::Run, 0, 0, ""},
        {{"-v", "-channel=3"}, O::Run, 3, 1, ""},
        {{"-vv", "-valdrimo=127.0.0.1:9"}, O::Run, 0, 2, "127.0.0.1:9"},
        {{"-channel=1", "-channel=2"}, O::Run, 2, 0, ""}, // the last one wins
        {{"-channel=abc"}, O::Run, 0, 0, ""},             // no number: 0
        {{"-channel="}, O::Run, 0, 0, ""},
        {{"-channel=4"}, O::MalformedUsage, 0, 0, ""},
        {{"-channel=-1"}, O::MalformedUsage, 0, 0, ""},
        // A number too large for an int is out of range, not text that reads as 0.
        {{"-channel=4294967296"}, O::MalformedUsage, 0, 0, ""},
        {{"-channel=-99999999999"}, O::MalformedUsage, 0, 0, ""},
        {{"-channel"}, O::MalformedUsage, 0, 0, ""},
        {{"-channel=1=2"}, O::MalformedUsage, 0, 0, ""},
        {{"-server=127.0.0.1:9"}, O::Usage, 0, 0, ""},
        {{"-device=/dev/video0"}, O::Usage, 0, 0, ""},
        {{"-vvv"}, O::Usage, 0, 0, ""},
        {{"help"}, O::Usage, 0, 0, ""},
    };
    for (const Case& c : cases) {
        CommandLine line;
        EXPECT_EQ(parseCommandLine(c.args, line), c.outcome) << c.args.join(' ').toStdString();
        if (c.outcome == O::Run) {
            EXPECT_EQ(line.channel, c.channel) << c.args.join(' ').toStdString();
            EXPECT_EQ(line.options.verbosity, c.verbosity);
            EXPECT_EQ(line.options.server, QString::fromLatin1(c.server));
        }
    }
    // -daemon is checked apart from the table, which has no column for it.
    CommandLine daemon;
    ASSERT_EQ(parseCommandLine({"-daemon"}, daemon), O::Run);
    EXPECT_TRUE(daemon.options.daemon);
    // The usage text is eight lines. Its first is the same version line that the process test
    // expects at the start of stdout.
    EXPECT_EQ(usageLines().size(), 8);
    EXPECT_EQ(usageLines().first(), QStringLiteral("depthfeed version 20190527"));
}

// A WxH pair gives its size. Text that is not exactly one x between two parts falls back to
// 960x540. An x between non-numbers gives 0x0, as "axb" and "x" show.
TEST(DepthfeedResolution, TextToSize) {
    const std::pair<const char*, QSize> cases[] = {
        {"640x480", QSize(640, 480)}, {"960x540", QSize(960, 540)},
        {"640", QSize(960, 540)},     {"640x480x2", QSize(960, 540)},
        {"axb", QSize(0, 0)},         {"", QSize(960, 540)},
        {"x", QSize(0, 0)},
    };
    for (const auto& [text, size] : cases)
        EXPECT_EQ(parseResolution(QString::fromLatin1(text)), size) << text;
}

// A frame of the simulated camera's pattern, rows of stride bytes.
std::vector<unsigned char> frame(int width, int height, int stride) {
    // The buffer is stride times height bytes, computed in size_t, so a padded stride leaves spare
    // bytes after each row.
    std::vector<unsigned char> pixels(static_cast<size_t>(stride) * static_cast<size_t>(height));
    simcamera::Camera::pattern(7, width, height, stride, reinterpret_cast<char*>(pixels.data()));
    return pixels;
}

// Collects what a FramePublisher hands out: each JPEG into images and each log text into logs. The
// encoder defaults to encodeJpeg and can be replaced by a test encoder.
struct Published {
    std::vector<QByteArray> images;
    QStringList logs;
    FramePublisher publisher(QSize size, FramePublisher::Encode encode = encodeJpeg) {
        return FramePublisher(
            size, [this](const QByteArray& jpeg) { images.push_back(jpeg); },
            [this](const QString& text) { logs << text; }, std::move(encode));
    }
};

TEST(DepthfeedFrames, AFittingFrameBecomesADecodableJpeg) {
    Published out;
    FramePublisher publisher = out.publisher(QSize(64, 48));
    // A padded row stride is a frame of the right format.
    for (int stride : {64 * 3, 64 * 3 + 16}) {
        const auto pixels = frame(64, 48, stride);
        EXPECT_EQ(publisher.offer(64, 48, stride, pixels.data(), pixels.size()),
                  FramePublisher::Outcome::Published);
    }
    ASSERT_EQ(out.images.size(), 2u);
    const QImage image = QImage::fromData(out.images[1], "JPG");
    EXPECT_EQ(image.size(), QSize(64, 48));
    // Quality 90: the pattern survives to within a few steps.
    const auto original = frame(64, 48, 64 * 3);
    const QColor pixel = image.pixelColor(10, 10);
    // Pixel (10,10) in the tight frame sits at 10 rows of 192 bytes plus 10 pixels of 3 bytes,
    // which is byte 1950.
    const unsigned char* rgb = original.data() + 10 * 64 * 3 + 10 * 3;
    EXPECT_NEAR(pixel.red(), rgb[0], 12);
    EXPECT_NEAR(pixel.green(), rgb[1], 12);
    EXPECT_NEAR(pixel.blue(), rgb[2], 12);
    EXPECT_TRUE(out.logs.isEmpty());
}

TEST(DepthfeedFrames, FramesThatDoNotFitAreSkippedAndLoggedOnce) {
    struct Case {
        const char* name;
        int width, height, stride;
        size_t size;
    };
    // One tight 64x48 RGB frame is 9216 bytes.
    const size_t full = 64 * 3 * 48;
    // Each case breaks one part of the fit. The pixel buffer holds a 64x96 frame, so every size
    // given stays within it.
    const Case cases[] = {
        {"narrower", 32, 48, 32 * 3, 32 * 3 * 48},
        {"taller", 64, 96, 64 * 3, full * 2},
        {"stride shorter than a row", 64, 48, 64 * 3 - 3, full},
        {"data shorter than its rows", 64, 48, 64 * 3, full - 1},
        {"negative stride", 64, 48, -64 * 3, full},
    };
    Published out;
    FramePublisher publisher = out.publisher(QSize(64, 48));
    const auto pixels = frame(64, 96, 64 * 3);
    for (const Case& c : cases) {
        EXPECT_EQ(publisher.offer(c.width, c.height, c.stride, pixels.data(), c.size),
                  FramePublisher::Outcome::Mismatch)
            << c.name;
    }
    // An empty, null frame is NoFrame rather than a mismatch and adds no log line.
    EXPECT_EQ(publisher.offer(0, 0, 0, nullptr, 0), FramePublisher::Outcome::NoFrame);
    EXPECT_TRUE(out.images.empty());
    // Five mismatches leave one log line, so a run of bad frames does not flood the log.
    ASSERT_EQ(out.logs.size(), 1) << out.logs.join('\n').toStdString();
    EXPECT_TRUE(out.logs[0].contains(QStringLiteral("does not match 64x48")));
    // A fitting frame after them still goes out.
    EXPECT_EQ(publisher.offer(64, 48, 64 * 3, pixels.data(), full),
              FramePublisher::Outcome::Published);
}

TEST(DepthfeedFrames, AFrameThatFailsToEncodeIsNeverPublishedAndLoggedOnce) {
    Published out;
    int calls = 0;
    // The failing encoder leaves two bytes of output on its first call and nothing after. This
    // covers both a partial and an empty output on failure.
    FramePublisher failing =
        out.publisher(QSize(8, 8), [&calls](const QImage&, QByteArray* jpeg, QString* error) {
            *error = QStringLiteral("disk full");
            // A writer may leave partial bytes behind on failure.
            *jpeg = ++calls == 1 ? QByteArray("\xff\xd8", 2) : QByteArray();
            return false;
        });
    // This encoder reports success but writes nothing, and an empty JPEG must still count as
    // EncodeFailed.
    FramePublisher empty =
        out.publisher(QSize(8, 8), [](const QImage&, QByteArray* jpeg, QString*) {
            jpeg->clear();
            return true; // claims success with nothing written
        });
    const auto pixels = frame(8, 8, 24);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(failing.offer(8, 8, 24, pixels.data(), pixels.size()),
                  FramePublisher::Outcome::EncodeFailed);
        EXPECT_EQ(empty.offer(8, 8, 24, pixels.data(), pixels.size()),
                  FramePublisher::Outcome::EncodeFailed);
    }
    EXPECT_TRUE(out.images.empty());
    // Three offers to each publisher leave two lines, one per publisher. The first carries the
    // encoder's error text.
    ASSERT_EQ(out.logs.size(), 2) << out.logs.join('\n').toStdString();
    EXPECT_TRUE(out.logs[0].contains(QStringLiteral("disk full")));
}

TEST(DepthfeedFrames, TheWriterReportsAnEmptyImage) {
    QByteArray jpeg;
    QString error;
    // encodeJpeg on a null QImage fails with empty output and a non-empty error.
    EXPECT_FALSE(encodeJpeg(QImage(), &jpeg, &error));
    EXPECT_TRUE(jpeg.isEmpty());
    EXPECT_FALSE(error.isEmpty());
}

namespace wire = zel::camera::wire;

TEST(CameraWire, AStreamDecodesAlikeInChunksOf1And7AndWhole) {
    // One message of each kind. The frame header describes 4x2 pixels with a 12-byte stride, so 24
    // pixel bytes follow it.
    QByteArray stream = wire::encodeOpen(960, 540, wire::FormatRgb8, 30);
    stream += wire::encodeOpened();
    stream += wire::encodeError(2, QStringLiteral("Device or resource busy"));
    const QByteArray pixels(4 * 3 * 2, '\x5a');
    stream += wire::encodeFrameHeader(4, 2, 12, wire::FormatRgb8, 0x1122334455ull, 24) + pixels;

    // Each chunk size in FeedChunks must yield the same four messages, so the Reader keeps partial
    // messages across appends. pending() of 0 means no bytes are left over.
    for (int chunk : testkit::FeedChunks) {
        wire::Reader reader;
        const std::vector<wire::Message> got = testkit::feedInChunks<wire::Message>(
            reader, stream, chunk, [](wire::Reader& r, wire::Message& m) { return r.next(m); });
        ASSERT_FALSE(reader.failed()) << reader.error().toStdString();
        ASSERT_EQ(got.size(), 4u) << chunk;
        EXPECT_EQ(got[0].kind, wire::Kind::Open);
        EXPECT_EQ(got[0].width, 960u);
        EXPECT_EQ(got[0].height, 540u);
        EXPECT_EQ(got[0].fps, 30u);
        EXPECT_EQ(got[1].kind, wire::Kind::Opened);
        EXPECT_EQ(got[2].errorKind, 2u);
        EXPECT_EQ(got[2].text, QStringLiteral("Device or resource busy"));
        EXPECT_EQ(got[3].kind, wire::Kind::Frame);
        EXPECT_EQ(got[3].stride, 12u);
        EXPECT_EQ(got[3].number, 0x1122334455ull);
        EXPECT_EQ(got[3].pixels, pixels);
        EXPECT_EQ(reader.pending(), 0);
    }
}

TEST(CameraWire, ABrokenStreamFailsForGood) {
    // Builds the 8-byte header: "ZC", the kind, a zero byte, then the body length least
    // significant byte first.
    auto header = [](char kind, quint32 length) {
        QByteArray h("ZC");
        h.append(kind);
        h.append('\0');
        for (int i = 0; i < 4; ++i)
            h.append(static_cast<char>((length >> (8 * i)) & 0xff));
        return h;
    };
    // Each case breaks one rule: the magic, the kind, a body size that does not fit its kind, or a
    // length past MaxText or MaxBody. In the last two, the length alone fails the stream, without
    // the body.
    const std::pair<const char*, QByteArray> cases[] = {
        {"no header", QByteArray("XC\x02\x00\x00\x00\x00\x00", 8)},
        {"unknown kind", header(9, 0)},
        {"open of the wrong size", header(1, 15) + QByteArray(15, '\0')},
        {"opened with a body", header(2, 1) + QByteArray(1, '\0')},
        {"error without its kind", header(3, 3) + QByteArray(3, '\0')},
        {"error text too long", header(3, 4 + wire::MaxText + 1)},
        {"frame shorter than its header", header(4, 23) + QByteArray(23, '\0')},
        {"frame over the bound", header(4, wire::MaxBody + 1)},
    };
    for (const auto& [name, bytes] : cases) {
        wire::Reader reader;
        // A valid Opened follows the broken bytes, and another is appended after the failure.
        // Neither is returned, since a failed Reader stays failed.
        reader.append(bytes + wire::encodeOpened());
        wire::Message m;
        EXPECT_FALSE(reader.next(m)) << name;
        EXPECT_TRUE(reader.failed()) << name;
        reader.append(wire::encodeOpened());
        EXPECT_FALSE(reader.next(m)) << name;
    }
}

TEST(CameraLayer, ErrorsKeepTheirKindCallAndText) {
    // raise throws the type matching the kind. errorText rebuilds the form the process tests look
    // for: the call, its arguments in parentheses, two spaces, then the text.
    try {
        zel::camera::raise(zel::camera::ErrorKind::CameraDisconnected,
                           "rs2_pipeline_wait_for_frames", "pipe, timeout_ms:1000",
                           "Camera disconnected");
        FAIL();
    } catch (const zel::camera::CameraDisconnectedError& e) {
        EXPECT_EQ(zel::camera::errorText(e),
                  "RealSense error calling rs2_pipeline_wait_for_frames (pipe, timeout_ms:1000)  "
                  "Camera disconnected");
    }
    // Context(1) throws InvalidValueError. An unknown kind value still throws the base Error.
    EXPECT_THROW(zel::camera::Context(1), zel::camera::InvalidValueError);
    EXPECT_THROW(zel::camera::raise(static_cast<zel::camera::ErrorKind>(77), "f", "a", "m"),
                 zel::camera::Error);
}

} // namespace
