// Who holds a serial port that could not be opened because it is busy, as
// far as the system tells: the process holding its lock, or one that has
// it open.
#ifndef ORVANE_TOOLS_PORT_HOLDER_HPP
#define ORVANE_TOOLS_PORT_HOLDER_HPP

#include <optional>
#include <string>

namespace orvane::cli {

struct PortHolder {
    long pid = 0;
    std::string name; // the program's name, as /proc/PID/comm has it

    // Whether it is the gateway, which keeps its ports for as long as it runs.
    [[nodiscard]] bool is_gateway() const { return name == "orvaned"; }
};

// The process holding `port`'s lock, or else the first process found with
// the device open (other users' processes only show to root); none when
// the system does not say.
std::optional<PortHolder> port_holder(const std::string& port);

} // namespace orvane::cli

#endif
