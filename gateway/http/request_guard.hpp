// Which requests the gateway answers at all, whoever sends them. A browser
// can be made to send requests by any page it shows:
// - DNS rebinding: a foreign name that leads to this machine makes the
//   gateway's own page and API that name's, so only the names the gateway
//   answers to pass (421 for others);
// - a form of another site posts to the gateway with the visitor's access,
//   so what may act (every method but GET, HEAD and OPTIONS) must come from
//   the gateway's own page or a listed one (403 for others). Clients that are
//   not browsers send neither Sec-Fetch-Site nor Origin and pass.
#ifndef ORVANE_GATEWAY_REQUEST_GUARD_HPP
#define ORVANE_GATEWAY_REQUEST_GUARD_HPP

#include "http/http_types.hpp"
#include "http/request_target.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvaned {

class RequestGuard {
public:
    // `hosts`: names the gateway answers to besides localhost and loopback
    // addresses; none given: any name with a tokens file (the token guards
    // it), the loopback ones only without. `origins`: pages besides the
    // gateway's own whose requests may act.
    RequestGuard(std::optional<std::vector<std::string>> hosts, bool tokens, std::vector<std::string> origins);

    // The refusal, or nothing when the request may go on.
    [[nodiscard]] std::optional<HttpResponse> refusal(const HttpRequest& request) const;

private:
    bool any_host_;
    std::vector<std::string> hosts_;
    std::vector<std::string> origins_;
};

// True when a page of `origin` ("http://127.0.0.1:8425") may use the
// gateway addressed as `host` ("127.0.0.1:8425"): its own, or one of `origins`.
[[nodiscard]] bool origin_allowed(std::string_view origin, std::string_view host,
                                  const std::vector<std::string>& origins);

}  // namespace orvaned

#endif
