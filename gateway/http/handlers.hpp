// The routes' handlers, one for each resource (the table is api_routes.cpp):
// each reads what its resource needs from the request and calls the
// gateway, which answers.
#ifndef ORVANE_GATEWAY_HANDLERS_HPP
#define ORVANE_GATEWAY_HANDLERS_HPP

#include "http/authenticate.hpp"
#include "http/http_types.hpp"
#include "http/route_table.hpp"
#include "http/stream_tokens.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orvaned {

class HttpFace;

// A request that found its route and passed its access check.
struct RouteCall {
    const HttpRequest& request;
    std::string_view path;   // the target without its query
    std::string_view query;  // what follows '?'; "" without one
    const PathParams& params;
    const Caller& caller;
    HttpRespond respond;
    // What the handlers work with.
    HttpFace& gateway;
    bool tokens;  // the gateway has a tokens file
    const std::vector<std::string>& origins;  // pages besides the gateway's own that may open the stream
    StreamTokens& streams;
};

// handlers_documents.cpp: the page's files and the API's description.
void serve_web_file(RouteCall& call);
void serve_openapi(RouteCall& call);

// handlers_reading.cpp
void serve_metrics(RouteCall& call);
void serve_whoami(RouteCall& call);
void serve_state(RouteCall& call);
void serve_events(RouteCall& call);

// handlers_stream.cpp
void open_stream(RouteCall& call);

// handlers_ports.cpp: {port}
void stop_all_ports(RouteCall& call);
void stop_port(RouteCall& call);
void rearm_port(RouteCall& call);
void send_raw_command(RouteCall& call);

// handlers_cards.cpp: {card}, {relay}
void switch_relay(RouteCall& call);
void switch_card_relays(RouteCall& call);

// handlers_schedules.cpp: {name}
void serve_schedules(RouteCall& call);
void set_schedule(RouteCall& call);

// handlers_scenes.cpp: {name}
void serve_scenes(RouteCall& call);
void apply_scene_now(RouteCall& call);

}  // namespace orvaned

#endif
