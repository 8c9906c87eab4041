// Which request of the gateway's HTTP API carries each of the tool's
// commands. Pure: the gateway's state comes in as a value, nothing is
// sent, so every mapping and its errors can be checked on their own.
#ifndef ORVANE_TOOLS_GATEWAY_ROUTES_HPP
#define ORVANE_TOOLS_GATEWAY_ROUTES_HPP

#include "command_request.hpp"

#include <optional>
#include <string>
#include <vector>

namespace orvane::cli {

using commands::Request;

// What the tool needs of GET /api/v1/state.
struct GatewayState {
    struct Port {
        std::string name;
        std::string path;
        bool latched = false;
    };
    struct Card {
        std::string name;
        std::string port;
        int address = 0;
    };
    std::vector<Port> ports;
    std::vector<Card> cards;
};

// GET /api/v1/state's answer read, or what is wrong with it.
struct StateRead {
    GatewayState state;
    std::string error;
};
StateRead read_state(const std::string& json_text);

// One request of the API. `target` is under the server's URL.
struct Call {
    std::string method;
    std::string target; // "/api/v1/cards/lights/relays/3"
    std::string body;   // JSON, or "" for none
    std::string scope;  // what the route asks of the token: "read", "operate" or "admin"
};

struct Routed {
    std::optional<Call> call;
    std::string error; // why the command has no request: bad input
};

// Whether routing `request` looks into the gateway's state: a card given
// by its address, a port given by its path, or a command for a port that
// is not named.
bool needs_state(const Request& request, const std::string& port);

// The request that carries `request`. `port` is --port: the gateway's
// port by its name or path, or "". Without `state` (--dry-run, which
// contacts nothing) what would be looked up is shown in braces:
// "/api/v1/cards/{card at address 1}/relays/3".
Routed route(const Request& request, const std::string& port, const GatewayState* state);

// The GET of the state.
Call state_call();

// The re-arm of the gateway's port `port`, by its name or its path;
// without `state`, for --dry-run, as route() shows it.
Routed rearm_call(const std::string& port, const GatewayState* state);

// The scene of that name applied; its name is one segment of the path.
Call scene_call(const std::string& name);

// The GET of the schedules.
Call schedules_call();

// The port whose latch refused `call`: the port it names, or the port of
// the card it names; "" when neither is known.
std::string port_of_call(const Call& call, const GatewayState* state);

} // namespace orvane::cli

#endif
