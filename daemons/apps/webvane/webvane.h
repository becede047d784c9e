#pragma once
// webvane's start-up and shutdown: command line, configuration, logger, signal bridge, the
// process's robot objects and the HTTP listener, then the event loop with the robot API pumped
// every 100 ms on the main thread. Returns the exit code: 0 after a signal ended the loop (or
// after the usage text), 1 when the HTTP listener cannot be opened or the fork fails.
int runWebvane(int argc, char* argv[]);
