// Who is asking, and whether a route lets them: the token a request
// carries (Authorization: Bearer, or from a browser's WebSocket a
// subprotocol), its scope against the route's, and the 401 and 403 answers.
#ifndef ORVANE_GATEWAY_AUTHENTICATE_HPP
#define ORVANE_GATEWAY_AUTHENTICATE_HPP

#include "config/tokens.hpp"
#include "http/http_types.hpp"

#include <optional>
#include <string>
#include <variant>

namespace orvaned {

// What a route asks of its caller when the gateway has a tokens file;
// without one, every caller may do everything.
struct Access {
    bool looks_at_token = true;  // false: no token asked for or looked at
    Scope scope = Scope::read;   // the least; none: a token may be left out, but a wrong one is refused
};

inline constexpr Access anyone{false, Scope::none};
inline constexpr Access token_if_given{true, Scope::none};
[[nodiscard]] constexpr Access token_with(Scope scope) { return {true, scope}; }

struct Caller {
    std::string name = "anonymous";
    Scope scope = Scope::admin;  // none: no token given where none is needed
    std::string secret;          // of the token; "" without one
};

// The caller, or the answer that refuses them (401 without a valid token,
// 403 when its scope is too small).
[[nodiscard]] std::variant<Caller, HttpResponse> authenticate(const HttpRequest& request, Access access,
                                                              const std::optional<Tokens>& tokens);

}  // namespace orvaned

#endif
