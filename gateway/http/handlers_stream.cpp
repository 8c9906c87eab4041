#include "http/handlers.hpp"

#include "http/http_face.hpp"
#include "http/request_guard.hpp"

#include <algorithm>

namespace orvaned {

namespace {

// The subprotocol the answer names, whichever of the page's two (see
// authenticate.cpp) carried the token.
constexpr std::string_view stream_protocol = "orvane";

}  // namespace

void open_stream(RouteCall& call) {
    const HttpRequest& req = call.request;
    if (!req.websocket) {
        HttpResponse r = json_error(426, "upgrade required", "the stream is a WebSocket");
        r.headers.emplace_back("Upgrade", "websocket");
        return call.respond(std::move(r));
    }
    // A browser says which page opened the socket: the gateway's own pages
    // and the configured ones only, so that another site cannot use a
    // visitor's access.
    if (!req.origin.empty() && !origin_allowed(req.origin, req.host, call.origins)) {
        return call.respond(json_error(403, "forbidden", "origin " + req.origin + " may not open the stream"));
    }
    HttpResponse r;
    const auto& offered = req.websocket_protocols;
    if (std::find(offered.begin(), offered.end(), stream_protocol) != offered.end()) {
        r.headers.emplace_back("Sec-WebSocket-Protocol", stream_protocol);
    }
    // The tokens may be re-read during the handshake.
    r.accept_stream = [&streams = call.streams, &gateway = call.gateway,
                       secret = call.caller.secret](const std::shared_ptr<WebSocketPeer>& peer) {
        if (streams.admit(peer, secret)) {
            gateway.subscribe(peer);
        }
    };
    call.respond(std::move(r));
}

}  // namespace orvaned
