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
    MaybeFailure open(const std::string& port);

    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

private:
    UniqueFd fd_;
};

} // namespace orvane::cli

#endif
