#pragma once
// drivecore's control loop stopping the wheels beside CPU-bound programs on every core, timed on
// both sides of the pseudo-terminal: when drivecore's write of the zeros returned, and when the
// simulated board read them. The kernel hands a pseudo-terminal's bytes to its reader in a
// worker thread of its own, an ordinary one that the CPU hog starves; what drivecore controls
// ends with its write.
#include <cstdint>
#include <string>
#include <vector>

namespace drivecoretest {

struct HogStop {
    int64_t writtenUs = 0;   // from the last command's sending to the zeros' write returning
    int64_t deliveredUs = 0; // from that write returning to the board reading the frame
    // How much later in its tick the zeros' write returned than the ticks' writes usually do (the
    // ticks keep an absolute schedule): what the hog added to drivecore's own tick.
    int64_t tickLateUs = 0;
};

// The control loop at drivecore's real-time priority (SCHED_FIFO 50) on the simulated board,
// this thread and the board's real-time below it (10), beside `workersPerCore` stress-ng CPU
// workers on every core; `stops` times: driving (a command every 60 ms), the last command sent
// halfway between two ticks, then the zeros. Needs root. Empty when something failed (`why`).
std::vector<HogStop> stopsUnderAHog(int workersPerCore, int stops, std::string* why);

} // namespace drivecoretest
