// How many file descriptors the gateway may need at once, against the
// process's limit (RLIMIT_NOFILE): checked at start, so that a full house
// of connections never leaves it unable to open what it needs.
#ifndef ORVANE_GATEWAY_DESCRIPTOR_LIMIT_HPP
#define ORVANE_GATEWAY_DESCRIPTOR_LIMIT_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace orvaned {

struct DescriptorsNeeded {
    std::size_t connections = 0;  // served at most (max_connections)
    std::size_t refusals = 0;     // being answered 503 at most
    std::size_t ports = 0;

    // The gateway's own besides: the loop, the listening socket and its
    // spare, the database and its journal, MQTT, udev, signals, standard
    // streams, files read, and a margin.
    static constexpr std::size_t own = 64;
    static constexpr std::size_t per_port = 2;

    [[nodiscard]] std::size_t total() const { return connections + refusals + own + per_port * ports; }
};

// The soft limit to run with: `soft` when it is enough, else raised to what
// is needed when the hard limit allows; or, when not, why the gateway cannot
// start with the numbers and what to do.
[[nodiscard]] std::variant<std::uint64_t, std::string> soft_limit_for(const DescriptorsNeeded& needed,
                                                                      std::uint64_t soft, std::uint64_t hard);

// The process's limit against `needed`: with `raise`, the soft limit is
// raised to what is needed. Nothing when it fits; else why not.
[[nodiscard]] std::optional<std::string> fit_descriptor_limit(const DescriptorsNeeded& needed, bool raise);

}  // namespace orvaned

#endif
