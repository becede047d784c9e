// What the control thread allocates: drivecore's control loop with its own link (BoardLink) alone
// on the simulated board (no bus, no event loop), driven by a fresh velocity command every 100 ms,
// every allocation made on the control thread counted.
#include "AllocWatch.h"
#include "ControlLoop.h"
#include "DriveSystem.h"
#include "sim/ioboard/SimBoard.h"

#include <chrono>
#include <cstdio>
#include <thread>

int main() {
    DriveLayout layout;
    layout.rb = 0.132f;
    DriveSystem::init(layout);
    ControlSettings settings;
    readControlSettings([](const QString&, const QString& def) { return def; }, &settings);
    sim::ioboard::SimBoard board;
    QString error;
    ControlLoop loop;
    // As drivecore runs unless asked to be verbose: the link logs nothing per frame.
    loop.link().setVerbosity(0);
    if (!board.start({}, &error) || !loop.link().open(board.slavePath().toLatin1().constData())) {
        std::fprintf(stderr, "no simulated board: %s\n", qPrintable(error));
        return 1;
    }
    std::vector<ControlLoop::Event> events;
    events.reserve(ControlLoop::kMaxEvents);
    long replies = 0;
    bool counting = false;
    const auto drain = [&] {
        loop.takeEvents(&events);
        for (const ControlLoop::Event& e : events)
            replies += e.kind == ControlLoop::Event::Kind::Reply && counting ? 1 : 0;
    };
    loop.start(settings, 0, 0);
    // The start-up exchange and the first ticks are not what is measured.
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        drain();
    }
    const int seconds = 10;
    const int framesBefore = board.frames().size();
    counting = true;
    allocwatch::start();
    for (int i = 0; i < seconds * 10; ++i) {
        ControlLoop::Command c;
        c.setpoint.kind = SetpointCommand::Kind::Velocity;
        c.setpoint.values[0] = 0.2f;
        c.setpoint.sent = DriveClock::now();
        loop.command(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        drain();
    }
    const allocwatch::Count count = allocwatch::stop();
    counting = false;
    const int ticks = board.frames().size() - framesBefore;
    loop.end();
    drain();
    std::printf("control loop alone, driving, %d s: %d ticks\n", seconds, ticks);
    std::printf("  %-44s %9.1f\n", "reply tags per tick", double(replies) / ticks);
    std::printf("  %-44s %9.1f\n", "allocations on the control thread per tick",
                double(count.allocations) / ticks);
    std::printf("  %-44s %9.0f\n", "bytes allocated per tick", double(count.bytes) / ticks);
    loop.link().close();
    board.stop();
    DriveSystem::done();
    return 0;
}
