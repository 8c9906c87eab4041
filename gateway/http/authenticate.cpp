#include "http/authenticate.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <charconv>
#include <string_view>

namespace orvaned {

namespace {

// A browser cannot set Authorization on a WebSocket, so the page offers two
// subprotocols: "orvane" and "orvane.bearer.HEX", the secret's bytes in hex
// (a protocol must be a plain token). A header stays out of access logs, as a
// query string would not.
constexpr std::string_view bearer_protocol = "orvane.bearer.";

std::optional<std::string> secret_from_protocols(const std::vector<std::string>& protocols) {
    for (const std::string_view p : protocols) {
        if (p.substr(0, bearer_protocol.size()) != bearer_protocol) {
            continue;
        }
        const std::string_view hex = p.substr(bearer_protocol.size());
        if (hex.empty() || hex.size() % 2 != 0) {
            return std::nullopt;
        }
        std::string secret;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            unsigned char byte = 0;
            const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
            if (ec != std::errc{} || end != hex.data() + i + 2) {
                return std::nullopt;
            }
            secret.push_back(static_cast<char>(byte));
        }
        return secret;
    }
    return std::nullopt;
}

// The secret of "Authorization: Bearer SECRET"; the scheme's name is
// matched in any case (RFC 9110, 11.1).
std::optional<std::string_view> bearer_secret(std::string_view authorization) {
    constexpr std::string_view scheme = "bearer ";
    if (!boost::algorithm::istarts_with(authorization, scheme)) {
        return std::nullopt;
    }
    const auto secret = authorization.find_first_not_of(' ', scheme.size());
    return secret == std::string_view::npos ? std::string_view{} : authorization.substr(secret);
}

}  // namespace

std::variant<Caller, HttpResponse> authenticate(const HttpRequest& req, Access access,
                                                const std::optional<Tokens>& tokens) {
    if (!tokens || !access.looks_at_token) {
        return Caller{};
    }
    // Where a token may be left out (whoami, so that a page can learn
    // whether it must ask for one), the caller is nobody in particular.
    const bool credentials = !req.authorization.empty() || (req.websocket && !req.websocket_protocols.empty());
    if (access.scope == Scope::none && !credentials) {
        Caller nobody;
        nobody.scope = Scope::none;
        return nobody;
    }
    const std::string_view auth = req.authorization;
    const auto from_protocol = auth.empty() && req.websocket ? secret_from_protocols(req.websocket_protocols)
                                                             : std::nullopt;
    const auto from_header = bearer_secret(auth);
    const Token* token = from_protocol ? tokens->find(*from_protocol)
                         : from_header ? tokens->find(*from_header)
                                       : nullptr;
    if (token == nullptr) {
        HttpResponse r = json_error(401, "unauthorized",
                                    auth.empty() && !from_protocol ? "send Authorization: Bearer TOKEN"
                                                                   : "the token is not valid");
        r.headers.emplace_back("WWW-Authenticate", "Bearer");
        return r;
    }
    if (token->scope < access.scope) {
        return json_error(403, "forbidden", "this needs the " + std::string(scope_name(access.scope)) + " scope; " +
                                                token->name + " has " + scope_name(token->scope));
    }
    return Caller{token->name, token->scope, token->secret};
}

}  // namespace orvaned
