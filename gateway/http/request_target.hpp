// Where a request is addressed: the Host field and the request-target as
// RFC 9112 reads them (origin-form "/path?query", or absolute-form
// "http://host:port/path?query", whose authority then stands for Host).
// uriparser reads the URI syntax.
#ifndef ORVANE_GATEWAY_REQUEST_TARGET_HPP
#define ORVANE_GATEWAY_REQUEST_TARGET_HPP

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvaned {

// A host and optional port, as in a Host field: "127.0.0.1:8425",
// "localhost", "[::1]:8425".
struct Authority {
    std::string host;  // as written; an IPv6 address keeps its brackets
    std::string port;  // "" when none is given
    bool ip6 = false;
};

// Reads `text` as a host with an optional port; nothing when it is not one
// (a user, a path or anything else beside them included).
[[nodiscard]] std::optional<Authority> read_authority(std::string_view text);

// True for a name that `hosts` may list: a host as it appears in a Host
// field, without a port ("gw.lan", "192.168.1.5", "[fd00::5]").
[[nodiscard]] bool is_host_name(std::string_view name);

struct RequestTarget {
    std::string host;    // the authority the request names, "" when none
    std::string target;  // origin-form: the path and query
};

// The request's authority and target from its request-target, the values
// of its Host fields and whether it is HTTP/1.1 (which must name exactly one
// Host). The error says what is wrong with the request.
[[nodiscard]] std::variant<RequestTarget, std::string> read_request_target(std::string_view target,
                                                                           const std::vector<std::string_view>& hosts,
                                                                           bool http11);

}  // namespace orvaned

#endif
