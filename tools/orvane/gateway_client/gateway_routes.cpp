/*
 * Turns a parsed command into one HTTP request of the gateway, or into a message saying why it has
 * none. read_state() makes a plain GatewayState from the answer to state_call(), needs_state()
 * tells whether a command must have it, and route() uses it to choose between a card's relay
 * route, an emergency stop and a raw frame on a port. A null state is valid input: text in braces
 * then stands where a lookup would go, so needs_state() has to be asked before anything routed
 * without a state is sent.
 */
#include "gateway_routes.hpp"

#include "names.hpp"
#include "printable.hpp"
#include "relay_words.hpp"

#include <nlohmann/json.hpp>
#include <uriparser/Uri.h>

#include <algorithm>
#include <string_view>

namespace orvane::cli {
namespace {

using nlohmann::json;

// The gateway's word for a relay command of the table, or "".
std::string relay_state(const commands::Command& c) {
    const auto action = commands::action_of_command(c.name);
    return action ? std::string(commands::words_of(*action).word) : std::string();
}

// A command fits the relay route when it is a timed pulse (`then` is not empty) or has a state
// word; other commands to a card travel as raw frames.
bool is_relay_command(const commands::Command& c) {
    return !c.then.empty() || !relay_state(c).empty();
}

bool addressed(const commands::Command& c) {
    return c.address.from == commands::Byte::From::argument;
}

int address_of(const Request& r) {
    return commands::frame(r)[1];
}

std::string port_list(const GatewayState& state) {
    std::string out;
    for (const GatewayState::Port& p : state.ports) {
        out += (out.empty() ? "" : ", ") + p.name;
    }
    return out.empty() ? "none" : out;
}

struct PortFound {
    std::string name;
    std::string error;
};

// --port as the gateway's port: its name, or its path.
PortFound find_port(const std::string& port, const GatewayState* state) {
    // Without a state nothing is checked. A valid name goes through as it is, which route() relies
    // on to send an estop for a named port with no lookup; anything else becomes a placeholder for
    // display.
    if (state == nullptr) {
        return {commands::is_name(port) ? port : "{port " + commands::printable(port, 64) + "}", {}};
    }
    const auto found = std::find_if(state->ports.begin(), state->ports.end(),
                                    [&](const GatewayState::Port& p) { return p.name == port || p.path == port; });
    if (found != state->ports.end()) {
        return {found->name, {}};
    }
    return {{}, "the gateway has no port " + commands::in_quotes(port, 64) + "; its ports are " + port_list(*state)};
}

// The port a frame for no particular card goes to: --port, or the
// gateway's only one.
PortFound only_port(const std::string& port, const GatewayState* state, const std::string& what) {
    if (!port.empty()) {
        return find_port(port, state);
    }
    if (state == nullptr) {
        return {"{the gateway's port}", {}};
    }
    if (state->ports.size() == 1) {
        return {state->ports.front().name, {}};
    }
    return {{}, what + " goes to one port of the gateway: name it with --port NAME (its ports are " +
                    port_list(*state) + ")"};
}

Call post(std::string target, const json& body, std::string scope) {
    // A null body means a request without one, while an empty object is sent as "{}".
    return {"POST", std::move(target), body.is_null() ? std::string() : body.dump(), std::move(scope)};
}

Call raw_call(const std::string& port, const Request& r, int address) {
    // Bytes 2 and 3 of the frame are the command and its parameter. The address is passed
    // separately, because for a card given by name it comes from the gateway's state and not from
    // the request.
    const Frame f = commands::frame(r);
    return post("/api/v1/ports/" + port + "/command", json{{"address", address}, {"command", f[2]}, {"parameter", f[3]}},
                "admin");
}

// A relay's name as one segment of a path: it may hold a space or a '/'.
std::string path_segment(const std::string& name) {
    // With both flags false one byte becomes at most three characters, so six per byte plus the
    // terminator is room enough. The call returns a pointer to the terminator, which the resize
    // cuts off. "a/b c" becomes "a%2Fb%20c".
    std::string out(name.size() * 6 + 1, '\0');
    const char* end = uriEscapeExA(name.data(), name.data() + name.size(), out.data(), URI_FALSE, URI_FALSE);
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
}

Call relay_call(const std::string& card, const Request& r) {
    const commands::Command& c = *r.command;
    // A relay given by name goes escaped into the path; a number comes from the second value. A
    // pulse sends its duration, for example {"pulse_ms":500}, in place of a state word.
    const std::string relay = r.relay.empty() ? std::to_string(r.values.at(1)) : path_segment(r.relay);
    const json body = c.then.empty() ? json{{"state", relay_state(c)}}
                                     : json{{"pulse_ms", r.values.at(*c.duration())}};
    return post("/api/v1/cards/" + card + "/relays/" + relay, body, "operate");
}

struct CardFound {
    const GatewayState::Card* card = nullptr;
    std::string error; // when there is more than one
};

// The card at the request's address, on --port's port when it is given.
CardFound card_at(const GatewayState& state, int address, const std::string& port) {
    std::vector<const GatewayState::Card*> found;
    for (const GatewayState::Card& c : state.cards) {
        if (c.address == address && (port.empty() || c.port == port)) {
            found.push_back(&c);
        }
    }
    // No match is not an error here: the null card lets route() go on to a raw frame. Several
    // matches are refused, since taking the first could switch the wrong card.
    if (found.size() <= 1) {
        return {found.empty() ? nullptr : found.front(), {}};
    }
    std::string cards;
    for (const GatewayState::Card* c : found) {
        cards += (cards.empty() ? "" : ", ") + c->name + " on port " + c->port;
    }
    return {nullptr, "address " + std::to_string(address) + " is on more than one port of the gateway (" + cards +
                         "): name the port with --port NAME, or the card by its name"};
}

// Routes a command for a card given by name. Relay commands need only that name, and whether it
// exists is left to the gateway. Other commands need the card's port and address from the state;
// without one the address is shown as 0.
Routed by_name(const Request& r, const GatewayState* state) {
    const commands::Command& c = *r.command;
    if (is_relay_command(c)) {
        return {relay_call(r.card, r), {}};
    }
    if (state == nullptr) {
        return {raw_call("{port of card " + r.card + "}", r, 0), {}};
    }
    const auto card = std::find_if(state->cards.begin(), state->cards.end(),
                                   [&](const GatewayState::Card& k) { return k.name == r.card; });
    if (card == state->cards.end()) {
        return {std::nullopt, "the gateway has no card " + commands::in_quotes(r.card, 64)};
    }
    return {raw_call(card->port, r, card->address), {}};
}

} // namespace

StateRead read_state(const std::string& json_text) {
    const json doc = json::parse(json_text, nullptr, false);
    StateRead out;
    // Text that is no JSON parses to a discarded value, which is_object() rejects. The contains()
    // checks come before the lookups because operator[] on a const object must not be given a
    // missing key.
    if (!doc.is_object() || !doc.contains("ports") || !doc.contains("cards") || !doc["ports"].is_array() ||
        !doc["cards"].is_array()) {
        out.error = "the gateway's state is not what orvaned answers: no ports and cards";
        return out;
    }
    for (const json& p : doc["ports"]) {
        out.state.ports.push_back({p.value("name", ""), p.value("path", ""), p.value("latched", false)});
    }
    for (const json& c : doc["cards"]) {
        // A card without an address gets -1, so it is not mistaken for one at address 0.
        out.state.cards.push_back({c.value("name", ""), c.value("port", ""), c.value("address", -1)});
    }
    return out;
}

bool needs_state(const Request& request, const std::string& port) {
    const commands::Command& c = *request.command;
    if (!request.card.empty()) {
        return !is_relay_command(c);
    }
    if (c.name == "estop") {
        return !port.empty() && !commands::is_name(port);
    }
    // Even with a plain port name an address must be looked up, because whether a card has it
    // decides between the relay route and a raw frame.
    return true;
}

Call state_call() {
    return {"GET", "/api/v1/state", {}, "read"};
}

Routed rearm_call(const std::string& port, const GatewayState* state) {
    const PortFound p = find_port(port, state);
    if (!p.error.empty()) {
        return {std::nullopt, p.error};
    }
    return {post("/api/v1/ports/" + p.name + "/rearm", nullptr, "operate"), {}};
}

Call scene_call(const std::string& name) {
    return post("/api/v1/scenes/" + path_segment(name), json::object(), "operate");
}

Call schedules_call() {
    return {"GET", "/api/v1/schedules", {}, "read"};
}

std::string port_of_call(const Call& call, const GatewayState* state) {
    // "/api/v1/ports/NAME/..." or "/api/v1/cards/NAME/...": names hold no '/'.
    const auto name_after = [&](std::string_view prefix) {
        const std::string_view target = call.target;
        if (target.substr(0, prefix.size()) != prefix) {
            return std::string();
        }
        const std::string_view rest = target.substr(prefix.size());
        return std::string(rest.substr(0, rest.find('/')));
    };
    // A port in the path answers without a state; a card's port needs one. "/api/v1/estop" has
    // neither prefix and gives "".
    if (std::string port = name_after("/api/v1/ports/"); !port.empty()) {
        return port;
    }
    const std::string card = name_after("/api/v1/cards/");
    if (card.empty() || state == nullptr) {
        return {};
    }
    const auto found = std::find_if(state->cards.begin(), state->cards.end(),
                                    [&](const GatewayState::Card& c) { return c.name == card; });
    return found == state->cards.end() ? std::string() : found->port;
}

Routed route(const Request& r, const std::string& port, const GatewayState* state) {
    const commands::Command& c = *r.command;
    if (!r.card.empty()) {
        return by_name(r, state);
    }
    if (c.name == "estop") {
        // The gateway's own emergency stop, which jumps its queue and
        // latches, never a raw frame.
        if (port.empty()) {
            return {post("/api/v1/estop", nullptr, "operate"), {}};
        }
        const PortFound p = find_port(port, state);
        if (!p.error.empty()) {
            return {std::nullopt, p.error};
        }
        return {post("/api/v1/ports/" + p.name + "/estop", nullptr, "operate"), {}};
    }
    std::string port_name;
    if (!port.empty()) {
        // A path is turned into the port's name here, because card_at() compares with the port
        // names that the cards hold.
        const PortFound p = find_port(port, state);
        if (!p.error.empty()) {
            return {std::nullopt, p.error};
        }
        port_name = p.name;
    }
    const int address = address_of(r);
    if (!addressed(c)) {
        const PortFound p = only_port(port_name, state, commands::describe(r));
        return p.error.empty() ? Routed{raw_call(p.name, r, address), {}} : Routed{std::nullopt, p.error};
    }
    const std::string at = "address " + std::to_string(address);
    if (state == nullptr) {
        // Shown for --dry-run: the card is looked up when it is sent.
        if (is_relay_command(c)) {
            return {relay_call("{card at " + at + "}", r), {}};
        }
        return {raw_call(port_name.empty() ? "{port of " + at + "}" : port_name, r, address), {}};
    }
    const CardFound card = card_at(*state, address, port_name);
    if (!card.error.empty()) {
        return {std::nullopt, card.error};
    }
    if (card.card != nullptr && is_relay_command(c)) {
        return {relay_call(card.card->name, r), {}};
    }
    // Only a card's relay route takes a relay by name; the raw frame below has just numbers in it.
    if (!r.relay.empty()) {
        return {std::nullopt, "relay " + commands::in_quotes(r.relay, 64) + " is a name, and no card of the gateway has " +
                                  at + (port_name.empty() ? "" : " on port " + port_name) + " to know it"};
    }
    // A pulse does not fall back to a raw frame either, since its timing is done behind the card's
    // relay route.
    if (!c.then.empty()) {
        return {std::nullopt, "no card of the gateway has " + at + (port_name.empty() ? "" : " on port " + port_name) +
                                  ": the gateway times pulses of its cards only (name one by its name)"};
    }
    if (card.card != nullptr) {
        return {raw_call(card.card->port, r, address), {}};
    }
    // No card of the gateway has the address: a raw frame, on the port
    // given or the only one.
    const PortFound p = only_port(port_name, state, "a frame for " + at + ", which no card of the gateway has,");
    return p.error.empty() ? Routed{raw_call(p.name, r, address), {}} : Routed{std::nullopt, p.error};
}

} // namespace orvane::cli
