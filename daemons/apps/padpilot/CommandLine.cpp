/*
 * Turns padpilot's arguments into Options by matching the start of each argument against the known
 * options, in order, so a later --hostname or --device overrides an earlier one. helpText gives
 * the lines shown for both Help and Usage.
 */
#include "CommandLine.h"

namespace padpilot {

namespace {

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The text after "<option>=", the "=" being any one character; false when the argument is the
// option's name alone.
bool valueOf(const std::string& arg, const char* option, std::string& value) {
    const std::size_t start = std::char_traits<char>::length(option) + 1;
    if (arg.size() < start)
        return false;
    value = arg.substr(start);
    return true;
}

} // namespace

Parse parseCommandLine(const std::vector<std::string>& args, Options& options) {
    for (const std::string& arg : args) {
        if (startsWith(arg, "--hostname")) {
            if (!valueOf(arg, "--hostname", options.host))
                return Parse::Usage;
        } else if (startsWith(arg, "--device")) {
            if (!valueOf(arg, "--device", options.device))
                return Parse::Usage;
            options.hasDevice = true;
        } else if (startsWith(arg, "-v")) {
            options.verbose = true;
        } else {
            // The first unmatched argument ends parsing at once, so a malformed option after it is
            // never seen.
            return Parse::Help;
        }
    }
    return Parse::Run;
}

std::string helpText() {
    return "padpilot [OPTIONS]\n"
           "options:\n"
           "--hostname=ipaddress     : set host to connect to\n"
           "--device=device          : connect to device (default is first joystick found)\n"
           "-v                       : print debug information\n"
           "-help | --help | -h | /? : print this help page\n";
}

} // namespace padpilot
