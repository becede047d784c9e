// drivecore's stops beside a CPU hog, split where drivecore's part ends: from the last command's
// sending to the return of the control thread's write of the zeros, and from there to the
// simulated board's read of them (the kernel's delivery on the pseudo-terminal, in an ordinary
// worker thread); and how much later in its tick the zeros were written than ticks usually
// write. The
// control loop runs at drivecore's real-time priority, this program real-time below it (root).
// Usage: drivecore_hog_bench [stops] [workers per core ...]
#include "HogStops.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
void row(const char* what, std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        return double(v[std::size_t(q * double(v.size() - 1))]) / 1000.0;
    };
    std::printf("  %-36s %8.1f %8.1f %8.1f\n", what, at(0.5), at(0.99), at(1.0));
}
} // namespace

int main(int argc, char** argv) {
    const int stops = argc > 1 ? std::atoi(argv[1]) : 40;
    std::vector<int> hogs;
    for (int i = 2; i < argc; ++i)
        hogs.push_back(std::atoi(argv[i]));
    if (hogs.empty())
        hogs = {0, 2, 5};
    for (int perCore : hogs) {
        std::string why;
        const std::vector<drivecoretest::HogStop> s =
            drivecoretest::stopsUnderAHog(perCore, stops, &why);
        if (s.empty()) {
            std::fprintf(stderr, "%d workers per core: %s\n", perCore, why.c_str());
            return 1;
        }
        std::vector<int64_t> written, delivered, read, tick;
        for (const auto& h : s) {
            written.push_back(h.writtenUs);
            delivered.push_back(h.deliveredUs);
            read.push_back(h.writtenUs + h.deliveredUs);
            tick.push_back(h.tickLateUs);
        }
        std::printf("%d stress-ng CPU workers per core, %d stops (ms)      p50      p99      max\n",
                    perCore, stops);
        row("sent to the zeros' write returned", written);
        row("write returned to the board's read", delivered);
        row("sent to the board's read", read);
        row("zeros' write behind the ticks' usual", tick);
    }
    return 0;
}
