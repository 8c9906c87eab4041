// A symlink to the virtual card at a place of the user's choosing, removed
// again when the monitor stops.
#ifndef ORVANE_TOOLS_MONITOR_CARD_LINK_HPP
#define ORVANE_TOOLS_MONITOR_CARD_LINK_HPP

#include "failure.hpp"

#include <string>

namespace orvane::cli {

class CardLink {
public:
    CardLink() = default;
    CardLink(const CardLink&) = delete;
    CardLink& operator=(const CardLink&) = delete;
    // Removes the link, if it is still the one made here.
    ~CardLink();

    // Makes `link` point at `target`. A symlink already there (left behind
    // by a monitor that was killed) is replaced; anything else is refused.
    MaybeFailure make(const std::string& link, const std::string& target);

private:
    std::string link_;
    std::string target_;
};

} // namespace orvane::cli

#endif
