// What the control thread allocates: drivecore's control loop with a link and its hooks alone
// on the simulated board (no bus, no event loop), driven by a fresh velocity command every 100 ms,
// every allocation made on the control thread counted, at link verbosity 0, 1 and 2 (drivecore's
// -v, -vv and -vvv; without -v it is -1, which logs as 0 does).
#include "AllocWatch.h"
#include "ControlLoop.h"
#include "DriveSystem.h"
#include "sim/ioboard/SimBoard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {
// The link as drivecore's is to the loop: its own texts on the control thread become events.
class Link : public zel::valdrimo3::mculink::McuLink {
public:
    ControlLoop* loop = nullptr;

protected:
    void logCb(const char* text) override {
        ControlLoop::Event e;
        e.kind = ControlLoop::Event::Kind::LinkText;
        e.setText(text);
        loop->post(e);
    }
};
} // namespace

int main() {
    DriveLayout layout;
    layout.rb = 0.132f;
    ControlSettings settings;
    readControlSettings([](const QString&, const QString& def) { return def; }, &settings);
    sim::ioboard::SimBoard board;
    QString error;
    Link link;
    ControlLoop loop(link);
    link.loop = &loop;
    loop.setDriveLayout(layout);
    if (!board.start({}, &error) || !loop.open(board.slavePath().toLatin1().constData())) {
        std::fprintf(stderr, "no simulated board: %s\n", qPrintable(error));
        return 1;
    }
    std::vector<ControlLoop::Event> events;
    events.reserve(ControlLoop::kMaxEvents);
    long replies = 0;
    long texts = 0;
    bool counting = false;
    const auto drain = [&] {
        loop.takeEvents(&events);
        for (const ControlLoop::Event& e : events) {
            replies += e.kind == ControlLoop::Event::Kind::Reply && counting ? 1 : 0;
            texts += e.kind == ControlLoop::Event::Kind::LinkText && counting ? 1 : 0;
        }
    };
    const int seconds = 10;
    std::printf("control loop alone, driving, %d s at each link verbosity\n", seconds);
    std::printf("  %-9s %6s %11s %12s %14s %12s\n", "verbosity", "ticks", "replies/tick",
                "texts/tick", "allocs/tick", "bytes/tick");
    for (int verbosity : {0, 1, 2}) {
        loop.link().setVerbosity(verbosity);
        loop.start(settings, 0, 0);
        // The start-up exchange and the first ticks are not what is measured.
        for (int i = 0; i < 30; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            drain();
        }
        const int framesBefore = board.frames().size();
        replies = 0;
        texts = 0;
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
        const int ticks = std::max(1, board.frames().size() - framesBefore);
        loop.end();
        drain();
        std::printf("  %-9d %6d %11.1f %12.1f %14.1f %12.0f\n", verbosity, ticks,
                    double(replies) / ticks, double(texts) / ticks,
                    double(count.allocations) / ticks, double(count.bytes) / ticks);
    }
    loop.link().close();
    board.stop();
    return 0;
}
