// `orvane monitor`: the card's end of the line. Reads what a host sends,
// decodes it and prints one line per command.
#ifndef ORVANE_TOOLS_MONITOR_HPP
#define ORVANE_TOOLS_MONITOR_HPP

#include <string>

namespace orvane::cli {

struct MonitorOptions {
    std::string port;          // a real port to read, or
    bool virtual_card = false; // a new pseudo-terminal that a host opens
    std::string link;          // with virtual_card: a symlink to the terminal
    bool json = false;
};

// Runs until `stop` (a descriptor the caller owns) becomes readable: main
// makes it out of the stop signals. Returns the exit status: 0 when
// stopped, 1 when the line, the link or an output failed.
int run_monitor(const MonitorOptions& options, int stop);

} // namespace orvane::cli

#endif
