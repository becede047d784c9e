// What the control thread allocates: the control loop alone on the simulated board (no bus, no
// event loop), driven by a fresh velocity command every 100 ms, every allocation made on the
// control thread counted by a malloc that wraps the C library's.
#include "ControlLoop.h"
#include "DriveSystem.h"
#include "sim/ioboard/SimBoard.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t n, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);

namespace {
std::atomic<const ControlLoop*> counted{nullptr};
std::atomic<long> allocations{0};
std::atomic<long> bytes{0};

void count(size_t size) {
    const ControlLoop* loop = counted.load(std::memory_order_relaxed);
    if (loop && loop->onControlThread()) {
        allocations.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(long(size), std::memory_order_relaxed);
    }
}

// The link as drivecore's controller uses it: reply tags become events for the owner.
class Link : public zel::valdrimo3::mculink::McuLink {
public:
    ControlLoop* loop = nullptr;

protected:
    void parse_i(QSharedPointer<zel::valdrimo3::serialio::Tag> tag) override {
        if (!loop || !loop->onControlThread())
            return;
        ControlLoop::Event e;
        e.kind = ControlLoop::Event::Kind::Reply;
        e.tag = std::move(tag);
        loop->post(std::move(e));
    }
};
} // namespace

extern "C" void* malloc(size_t size) {
    count(size);
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t n, size_t size) {
    count(n * size);
    return __libc_calloc(n, size);
}

extern "C" void* realloc(void* p, size_t size) {
    count(size);
    return __libc_realloc(p, size);
}

int main() {
    DriveLayout layout;
    layout.rb = 0.132f;
    DriveSystem::init(layout);
    ControlSettings settings;
    readControlSettings([](const QString&, const QString& def) { return def; }, &settings);
    sim::ioboard::SimBoard board;
    QString error;
    Link link;
    if (!board.start({}, &error) || !link.open(board.slavePath().toLatin1().constData())) {
        std::fprintf(stderr, "no simulated board: %s\n", qPrintable(error));
        return 1;
    }
    ControlLoop loop(link);
    link.loop = &loop;
    std::vector<ControlLoop::Event> events;
    events.reserve(ControlLoop::kMaxEvents);
    long replies = 0;
    const auto drain = [&] {
        loop.takeEvents(&events);
        for (const ControlLoop::Event& e : events)
            replies += e.kind == ControlLoop::Event::Kind::Reply && counted ? 1 : 0;
        loop.giveBack(&events);
    };
    loop.start(settings, 0, 0);
    // The start-up exchange and the first ticks are not what is measured.
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        drain();
    }
    const int seconds = 10;
    const int framesBefore = board.frames().size();
    counted = &loop;
    for (int i = 0; i < seconds * 10; ++i) {
        ControlLoop::Command c;
        c.setpoint.kind = SetpointCommand::Kind::Velocity;
        c.setpoint.values[0] = 0.2f;
        c.setpoint.sent = DriveClock::now();
        loop.command(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        drain();
    }
    counted = nullptr;
    const int ticks = board.frames().size() - framesBefore;
    loop.end();
    drain();
    std::printf("control loop alone, driving, %d s: %d ticks\n", seconds, ticks);
    std::printf("  %-44s %9.1f\n", "reply tags per tick", double(replies) / ticks);
    std::printf("  %-44s %9.1f\n", "allocations on the control thread per tick",
                double(allocations) / ticks);
    std::printf("  %-44s %9.0f\n", "bytes allocated per tick", double(bytes) / ticks);
    link.close();
    board.stop();
    DriveSystem::done();
    return 0;
}
