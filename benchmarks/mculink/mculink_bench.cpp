// Frame encoding and parsing + decoding of a typical control-tick exchange, next to memcpy of
// the same bytes. Bytes per second count frame bytes as they travel on the line.
#include "sim/ioboard/MemoryPort.h"
#include "testkit.h"

#include "zel/serialport/SerialPort.h"
#include "zel/valdrimo3/mculink/Decoder.h"
#include "zel/valdrimo3/mculink/McuLink.h"
#include "zel/valdrimo3/mculink/RequestTags.h"
#include "zel/valdrimo3/serialio/Parser.h"
#include "zel/valdrimo3/serialio/Producer.h"
#include "zel/valdrimo3/serialio/utils.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace sio = zel::valdrimo3::serialio;
namespace t = zel::valdrimo3::mculink::tag;

namespace {

QByteArray tag(int id, const QByteArray& payload) {
    return QByteArray(1, static_cast<char>(id)) + static_cast<char>(payload.size()) + payload;
}

QByteArray floats(std::initializer_list<float> values) {
    QByteArray bytes;
    for (float v : values) {
        char b[4];
        sio::encodeFloat(b, v);
        bytes.append(b, 4);
    }
    return bytes;
}

// The answer to one tick: motor readings, distance sensors, analog and digital inputs, bumper.
QByteArray tickReplyFrame() {
    QByteArray readings;
    char b[4];
    for (int v : {1200, -1200, 800, 0}) {
        sio::encodeInt16(b, static_cast<short>(v));
        readings.append(b, 2);
    }
    for (int v : {123456, -123456, 7890, 0}) {
        sio::encodeInt32(b, v);
        readings.append(b, 4);
    }
    readings += floats({0.8f, 0.81f, 0.5f, 0.1f});
    const QByteArray body = tag(53, readings) +
                            tag(6, floats({0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f, 1.1f})) +
                            tag(33, floats({0, 1, 2, 3, 4, 5, 6, 7})) + tag(35, QByteArray(1, 5)) +
                            tag(37, QByteArray(1, 0));
    return sio::makeFrame(body);
}

void queueTick(sio::Producer& producer) {
    for (int m = 0; m < 4; ++m) {
        producer << QSharedPointer<sio::Tag>(new t::SetMotorSpeed(m, static_cast<short>(1000 - m)));
    }
    producer << QSharedPointer<sio::Tag>(new t::GetAllMotorReadings())
             << QSharedPointer<sio::Tag>(new t::GetDistanceSensorReadings())
             << QSharedPointer<sio::Tag>(new t::GetAllAnalogInputs())
             << QSharedPointer<sio::Tag>(new t::GetAllDigitalInputs())
             << QSharedPointer<sio::Tag>(new t::GetBumper());
}

// Queue a tick's requests and build its frame.
void BM_EncodeTickRequest(benchmark::State& state) {
    sio::Producer producer(nullptr, nullptr);
    int64_t bytes = 0;
    for (auto _ : state) {
        queueTick(producer);
        const QByteArray frame = producer.produce();
        benchmark::DoNotOptimize(frame.constData());
        bytes += frame.size();
        producer.clearTXBuffer();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_EncodeTickRequest);

// Only queueing a tick's requests, as a program written to the link's declarations does: tags
// in shared pointers, keyed by signature() and encoded by encode().
void BM_QueueTickTags(benchmark::State& state) {
    sio::Producer producer(nullptr, nullptr);
    for (auto _ : state) {
        queueTick(producer);
        benchmark::DoNotOptimize(producer.isEmpty());
        producer.clearTXBuffer();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueTickTags);

template <class T>
void queueRequest(sio::Producer& producer, const T& tag, sio::Producer::Lane lane) {
    char bytes[sio::MaxTagSize];
    producer.queue(tag.key(), bytes, tag.write(bytes, sizeof bytes), lane);
}

// The same requests as drivecore's control thread queues them (Com::produce): each request
// class's key and bytes, without allocating, in a frame planned within one piece.
void BM_QueueTickKeysAndBytes(benchmark::State& state) {
    sio::Producer producer(nullptr, nullptr);
    producer.setLineBudget(sio::Producer::PieceSize);
    const auto first = sio::Producer::Lane::First;
    for (auto _ : state) {
        for (int m = 0; m < 4; ++m) {
            queueRequest(producer, t::SetMotorSpeed(m, static_cast<short>(1000 - m)), first);
        }
        queueRequest(producer, t::GetAllMotorReadings(), first);
        queueRequest(producer, t::GetDistanceSensorReadings(), first);
        queueRequest(producer, t::GetAllAnalogInputs(), first);
        queueRequest(producer, t::GetAllDigitalInputs(), first);
        queueRequest(producer, t::GetBumper(), first);
        benchmark::DoNotOptimize(producer.lineSize());
        producer.clearTXBuffer();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueTickKeysAndBytes);

class QuietLink : public zel::valdrimo3::mculink::McuLink {
public:
    int calls = 0;
    void allMotorReadingsCb(const int*, const int*, const float*, int) override { ++calls; }
    void bumperCb(bool) override { ++calls; }
};

// Hunt, unescape, check and decode the tick's answer, and dispatch it to the callbacks.
void BM_ParseDecodeTickReply(benchmark::State& state) {
    const QByteArray frame = tickReplyFrame();
    zel::serialport::SerialPort port(new sim::ioboard::MemoryPort(frame, true));
    zel::valdrimo3::mculink::Decoder decoder;
    sio::Parser parser(&port, &decoder, nullptr);
    QuietLink link;
    for (auto _ : state) {
        for (const auto& tag : parser.parse()) {
            link.parse_i(tag);
        }
    }
    if (link.calls != 2 * state.iterations()) {
        state.SkipWithError("a frame was not decoded");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * frame.size());
}
BENCHMARK(BM_ParseDecodeTickReply);

// The same over a real pseudo-terminal: one write of the frame, then the link reads it with
// its system calls.
void BM_ParseDecodeTickReplyOverPty(benchmark::State& state) {
    const std::string frame = tickReplyFrame().toStdString();
    testkit::PtyPair pty;
    QuietLink link;
    link.setVerbosity(0);
    if (!link.open(pty.slavePath().c_str())) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    pty.drainMaster();
    link.setReadTimeout(1000);
    for (auto _ : state) {
        pty.writeMaster(frame);
        benchmark::DoNotOptimize(link.parse());
    }
    if (link.calls != 2 * state.iterations()) {
        state.SkipWithError("a frame was not decoded");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_ParseDecodeTickReplyOverPty);

// memcpy of the answer's bytes, the floor for any handling of them.
void BM_MemcpyTickReply(benchmark::State& state) {
    const QByteArray frame = tickReplyFrame();
    char out[512];
    for (auto _ : state) {
        std::memcpy(out, frame.constData(), frame.size());
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * frame.size());
}
BENCHMARK(BM_MemcpyTickReply);

} // namespace

BENCHMARK_MAIN();
