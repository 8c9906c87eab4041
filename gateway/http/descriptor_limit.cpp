/*
 * Works out whether the process may open as many descriptors as the gateway needs, and raises its
 * soft limit if asked. The decision is kept apart from the system calls: one function works on
 * plain numbers, the other reads the limit, passes it in and applies the result.
 */
#include "http/descriptor_limit.hpp"

#include "core/concat.hpp"

#include <sys/resource.h>

namespace orvaned {

std::variant<std::uint64_t, std::string> soft_limit_for(const DescriptorsNeeded& needed, std::uint64_t soft,
                                                        std::uint64_t hard) {
    const std::uint64_t total = needed.total();
    // A soft limit that is already larger is kept, not lowered to the total.
    if (soft >= total) {
        return soft;
    }
    if (hard >= total) {
        return total;
    }
    // What is needed whatever max_connections is. With 1000 connections, 32 refusals and 4 ports
    // the total is 1000 + 32 + 64 + 8 = 1104, so 104 are besides; a hard limit of 1024 then leaves
    // room for 920 connections.
    const std::uint64_t besides = total - needed.connections;
    std::string what_to_do = "raise it (LimitNOFILE= in the service's unit, ulimit -n in a shell)";
    // At or below this no number of connections would fit, and the subtraction would wrap around,
    // so lowering max_connections is not offered.
    if (hard > besides) {
        what_to_do += " or lower max_connections to " + std::to_string(hard - besides);
    }
    return concat({"max_connections = ", std::to_string(needed.connections), " needs ", std::to_string(total),
                   " file descriptors (", std::to_string(needed.connections), " connections, ",
                   std::to_string(needed.refusals), " refusals being answered, ",
                   std::to_string(besides - needed.refusals), " for the gateway and its ports), but the limit is ",
                   std::to_string(soft), " and can be raised to ", std::to_string(hard), " only; ", what_to_do});
}

std::optional<std::string> fit_descriptor_limit(const DescriptorsNeeded& needed, bool raise) {
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) != 0) {
        return "cannot read the file descriptor limit";
    }
    const auto soft = soft_limit_for(needed, nofile.rlim_cur, nofile.rlim_max);
    if (const auto* err = std::get_if<std::string>(&soft)) {
        return *err;
    }
    // Without raise the process is left as it is, and a soft limit that is too low but could be
    // raised still counts as fitting.
    if (raise && std::get<std::uint64_t>(soft) != nofile.rlim_cur) {
        nofile.rlim_cur = std::get<std::uint64_t>(soft);
        if (setrlimit(RLIMIT_NOFILE, &nofile) != 0) {
            return "cannot raise the file descriptor limit to " + std::to_string(nofile.rlim_cur);
        }
    }
    return std::nullopt;
}

}  // namespace orvaned
