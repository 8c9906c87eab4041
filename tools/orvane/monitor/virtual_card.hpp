// A pseudo-terminal that stands in for a card: a host opens its path as it
// would a serial port, and the monitor reads what it sends.
#ifndef ORVANE_TOOLS_MONITOR_VIRTUAL_CARD_HPP
#define ORVANE_TOOLS_MONITOR_VIRTUAL_CARD_HPP

#include "failure.hpp"
#include "unique_fd.hpp"

#include <string>

namespace orvane::cli {

class VirtualCard {
public:
    // Creates the terminal, set up like the card's line.
    MaybeFailure open();

    // Where the host's bytes arrive.
    [[nodiscard]] int fd() const noexcept { return master_.get(); }
    // The path a host opens.
    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    // Readable when a host has closed its end.
    [[nodiscard]] int closes_fd() const noexcept { return watch_.get(); }
    // After a host closed its end: takes in the news, and lifts an exclusive
    // mark that a host which died without closing left behind.
    void host_closed() const;

private:
    UniqueFd master_;
    // The host's end, held open: once the last opener closes it, reads
    // here would fail.
    UniqueFd slave_;
    UniqueFd watch_;
    std::string path_;
};

} // namespace orvane::cli

#endif
