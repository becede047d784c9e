#pragma once
// padpilot's command line: "--hostname=", "--device=" and "-v", read in order.

#include <string>
#include <vector>

namespace padpilot {

struct Options {
    std::string host = "127.0.0.1"; // the robot API's address
    bool hasDevice = false;
    std::string device; // the joystick's path when hasDevice; else the first one found
    bool verbose = false;
};

enum class Parse {
    Run,   // options filled in
    Help,  // an argument that is no option: the help text, exit 0
    Usage, // "--hostname" or "--device" without "=" and a value: the help text, exit 1
};

// args without the program's name. An argument that begins with "--hostname" or "--device"
// takes the text after the option's name and one more character (the "="); an argument that
// ends before that is a malformed option.
Parse parseCommandLine(const std::vector<std::string>& args, Options& options);

// The help text, lines ending with a line break.
std::string helpText();

} // namespace padpilot
