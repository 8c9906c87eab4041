// The HTTP API: finds the request's route (api_routes.cpp), checks the
// caller's token against it, and hands the request to the route's handler.
#ifndef ORVANE_GATEWAY_ROUTES_HPP
#define ORVANE_GATEWAY_ROUTES_HPP

#include "config/tokens.hpp"
#include "http/http_types.hpp"
#include "http/stream_tokens.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvaned {

class HttpFace;

class Routes {
public:
    // `tokens` empty: no tokens file, every request may do everything (the
    // gateway then listens on loopback only). The gateway may replace the
    // tokens (SIGHUP); Routes reads them at each request.
    // `origins`: web pages besides the gateway's own that may open the
    // event stream.
    Routes(HttpFace& gateway, const std::optional<Tokens>& tokens, std::vector<std::string> origins)
        : gateway_(gateway), tokens_(tokens), origins_(std::move(origins)), streams_(tokens) {}

    void handle(const HttpRequest& request, HttpRespond respond);

    // After the tokens were replaced: closes (code 1008) every event stream
    // whose token is no longer among them.
    void tokens_changed() { streams_.tokens_changed(); }
    // After the configuration was re-read.
    void set_origins(std::vector<std::string> origins) { origins_ = std::move(origins); }

private:
    HttpFace& gateway_;
    const std::optional<Tokens>& tokens_;
    std::vector<std::string> origins_;
    StreamTokens streams_;
};

}  // namespace orvaned

#endif
