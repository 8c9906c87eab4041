// Requests and responses as the gateway's routes see them: plain data, so
// that only the server's own file deals with HTTP on the wire.
#ifndef ORVANE_GATEWAY_HTTP_TYPES_HPP
#define ORVANE_GATEWAY_HTTP_TYPES_HPP

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvaned {

struct HttpRequest {
    std::string method;  // "GET", "POST"... (a HEAD comes as GET)
    std::string target;  // path and query
    std::string host;    // the host the request is for, with its port; "" when it names none
    std::string authorization;
    std::string origin;
    std::string sec_fetch_site;  // how the browser relates the sending page to this host
    bool websocket = false;  // asks for an upgrade to a WebSocket
    std::vector<std::string> websocket_protocols;  // Sec-WebSocket-Protocol, in the client's order
    std::string body;
};

// The gateway's end of an open WebSocket: text messages go out in order.
// A client that falls too far behind is closed.
class StreamPeer {
public:
    virtual ~StreamPeer() = default;
    virtual void send(std::string text) = 0;
};

// A client's WebSocket: a peer that the gateway may also shut out.
class WebSocketPeer : public StreamPeer {
public:
    // Closes with code 1008 (policy violation) and `reason`; nothing more
    // is sent.
    virtual void close_for_policy(std::string reason) = 0;
};

struct HttpResponse {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Set to accept a WebSocket upgrade: called with the open stream once
    // the handshake is done (status and body are then not used; the
    // headers go into the handshake's answer).
    std::function<void(std::shared_ptr<WebSocketPeer>)> accept_stream;
};

// Answers a request, exactly once, on the event loop (possibly later).
using HttpRespond = std::function<void(HttpResponse)>;
using HttpHandler = std::function<void(HttpRequest, HttpRespond)>;

// An error as the API answers it: {"error": ERROR, "detail": DETAIL}.
[[nodiscard]] HttpResponse json_error(unsigned status, std::string_view error, std::string_view detail);

}  // namespace orvaned

#endif
