// Milliseconds per 960 x 540 JPEG at quality 90: depthfeed's encoder (Qt's image writer, as the
// grab thread calls it) beside plain libjpeg-turbo on the same frame of the simulated camera.

#include "ImageFrame.h"
#include "sim/camera/CameraSim.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <vector>

namespace {

// Times JPEG encoding of one fixed 960 x 540 RGB frame in two ways under Google Benchmark: through
// encodeJpeg on a QImage over the pixels, and through libjpeg-turbo's compress calls writing to
// memory at quality 90. Both read the same buffer from frame(), so the two figures cover the same
// input, and each reports the size of its last output as a "bytes" counter.
constexpr int Width = 960;
constexpr int Height = 540;
constexpr int Stride = Width * 3;

const std::vector<unsigned char>& frame() {
    // Built once, on the first call, so making the pattern never falls inside a timed loop.
    static const std::vector<unsigned char> pixels = [] {
        std::vector<unsigned char> p(static_cast<size_t>(Stride) * Height);
        simcamera::Camera::pattern(12, Width, Height, Stride, reinterpret_cast<char*>(p.data()));
        return p;
    }();
    return pixels;
}

void QtImageWriter(benchmark::State& state) {
    // The QImage refers to the static buffer rather than copying it, and that buffer lives for the
    // whole program.
    const QImage image(frame().data(), Width, Height, Stride, QImage::Format_RGB888);
    QByteArray jpeg;
    QString error;
    for (auto _ : state) {
        if (!encodeJpeg(image, &jpeg, &error)) {
            state.SkipWithError(error.toStdString().c_str());
            break;
        }
        benchmark::DoNotOptimize(jpeg.data());
    }
    state.counters["bytes"] = jpeg.size();
}
BENCHMARK(QtImageWriter)->Unit(benchmark::kMillisecond);

void PlainLibjpegTurbo(benchmark::State& state) {
    unsigned char* out = nullptr;
    unsigned long size = 0;
    for (auto _ : state) {
        // The full compressor is set up and torn down in every iteration, so its setup cost counts
        // in the time.
        jpeg_compress_struct cinfo;
        jpeg_error_mgr jerr;
        cinfo.err = jpeg_std_error(&jerr);
        jpeg_create_compress(&cinfo);
        jpeg_mem_dest(&cinfo, &out, &size);
        cinfo.image_width = Width;
        cinfo.image_height = Height;
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, 90, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            // Rows are offset by the stride: scanline 2 starts at byte 5760. The const_cast is
            // only there because libjpeg's row type is non-const.
            JSAMPROW row = const_cast<unsigned char*>(frame().data()) +
                           static_cast<size_t>(cinfo.next_scanline) * Stride;
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
        jpeg_destroy_compress(&cinfo);
        benchmark::DoNotOptimize(out);
        std::free(out);
        // Reset so that the next jpeg_mem_dest allocates a new buffer instead of handing back the
        // freed one.
        out = nullptr;
        state.counters["bytes"] = static_cast<double>(size);
        size = 0;
    }
}
BENCHMARK(PlainLibjpegTurbo)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // the image writer finds its JPEG plugin through it
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
