// A real serial port, read at the card's line settings: the monitor on the
// card's end of a real line.
#ifndef ORVANE_TOOLS_MONITOR_SERIAL_LINE_HPP
#define ORVANE_TOOLS_MONITOR_SERIAL_LINE_HPP

#include "failure.hpp"
#include "unique_fd.hpp"

#include <string>

namespace orvane::cli {

class SerialLine {
public:
    // Opens `port` for reading, without waiting for its modem lines, and
    // sets it up like the card's line.
    MaybeFailure open(const std::string& port);

    // Where the host's bytes arrive.
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

private:
    UniqueFd fd_;
};

} // namespace orvane::cli

#endif
