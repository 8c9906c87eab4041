// What went wrong in a step of the monitor's set-up or loop: the step in
// words and the system's reason, carried back to the one place that
// reports it.
#ifndef ORVANE_TOOLS_MONITOR_FAILURE_HPP
#define ORVANE_TOOLS_MONITOR_FAILURE_HPP

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

namespace orvane::cli {

struct Failure {
    std::string what;       // "cannot create a pseudo-terminal"
    std::error_code error;  // the system's reason
    std::string hint = {};  // a line of advice, or none
};

// None on success.
using MaybeFailure = std::optional<Failure>;

// The failure of a system call that has just set errno.
inline Failure failed(std::string what) {
    return Failure{std::move(what), std::error_code(errno, std::generic_category())};
}

} // namespace orvane::cli

#endif
