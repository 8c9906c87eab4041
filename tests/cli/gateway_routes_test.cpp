// How each command finds its request of the gateway's API: cards by name
// and by address, the port given by name or path, and what has no place.
#include "gateway_routes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvane::cli::GatewayState;
using orvane::cli::route;
using orvane::commands::Request;
using orvane::commands::Values;

// The values go by position: address first, then the command's own arguments, as in {0, 2, 500}
// for relay 2 and 500 ms. The address stays 0 here because the card's name decides.
Request named(const char* command, const char* card, Values values) {
    return {orvane::commands::find(command), values, card};
}

// The empty card name makes the address in the first value count. Commands without arguments leave
// the values at their defaults.
Request addressed(const char* command, Values values = {}) {
    return {orvane::commands::find(command), values, {}};
}

// Two ports; address 1 is on both.
const GatewayState state{
    {{"bench", "/dev/ttyUSB0"}, {"shop", "/dev/ttyUSB1"}},
    {{"lights", "bench", 1}, {"pumps", "bench", 2}, {"fan", "shop", 1}},
};

// An empty target switches the meaning of body. For a routed case the body must match exactly,
// while for a refusal it need only be part of the error.
struct Case {
    const char* what;
    Request request;
    // What --port gives, a name or a device path, or "" when the option is absent.
    const char* port;
    const char* target; // "" when refused
    const char* body;   // or what the refusal says
};

TEST(GatewayRoutes, EachCommandFindsItsRequest) {
    // Address 2 is only on bench, so it finds pumps without a port; address 1 is lights on bench
    // and fan on shop, so it needs one. Where no card has the address, the request becomes a frame
    // for the port: set with {9, 3} on bench sends address 9 and parameter 51 for relay 3. A pulse
    // has no such way out and is refused.
    const Case cases[] = {
        {"a card by name", named("set", "lights", {0, 3}), "", "/api/v1/cards/lights/relays/3", R"({"state":"on"})"},
        {"toggle", named("toggle", "fan", {0, 8}), "", "/api/v1/cards/fan/relays/8", R"({"state":"toggle"})"},
        {"the gateway's pulse", named("pulse", "pumps", {0, 2, 500}), "", "/api/v1/cards/pumps/relays/2",
         R"({"pulse_ms":500})"},
        {"a frame for a named card goes to its port and address", named("byte", "pumps", {0, 0xA5}), "",
         "/api/v1/ports/bench/command", R"({"address":2,"command":66,"parameter":165})"},
        {"the only card at an address", addressed("clear", {2, 4}), "", "/api/v1/cards/pumps/relays/4",
         R"({"state":"off"})"},
        {"an address on two ports", addressed("set", {1, 3}), "", "", "name the port with --port NAME"},
        {"--port picks the card", addressed("set", {1, 3}), "shop", "/api/v1/cards/fan/relays/3", R"({"state":"on"})"},
        {"--port by path", addressed("set", {1, 3}), "/dev/ttyUSB0", "/api/v1/cards/lights/relays/3",
         R"({"state":"on"})"},
        {"an address no card has", addressed("set", {9, 3}), "bench", "/api/v1/ports/bench/command",
         R"({"address":9,"command":83,"parameter":51})"},
        {"an address no card has, two ports", addressed("set", {9, 3}), "", "", "name it with --port NAME"},
        {"a pulse needs a card", addressed("pulse", {9, 3, 100}), "bench", "", "times pulses of its cards only"},
        {"an unknown port", addressed("set", {2, 1}), "attic", "", "no port 'attic'; its ports are bench, shop"},
        {"an unknown card for a frame", named("send", "attic", {0, 1, 2}), "", "", "has no card 'attic'"},
        {"the gateway's stop of every port", addressed("estop"), "", "/api/v1/estop", ""},
        {"the stop of a port by its path", addressed("estop"), "/dev/ttyUSB1", "/api/v1/ports/shop/estop", ""},
        {"no card named", addressed("show-address"), "", "", "show address goes to one port of the gateway"},
        {"no card named, --port", addressed("reset-address"), "shop", "/api/v1/ports/shop/command",
         R"({"address":0,"command":70,"parameter":0})"},
    };
    for (const Case& c : cases) {
        const orvane::cli::Routed r = route(c.request, c.port, &state);
        // A refusal carries no call, so the checks further down, which read through r.call, must
        // be skipped.
        if (std::string(c.target).empty()) {
            EXPECT_FALSE(r.call) << c.what;
            EXPECT_NE(r.error.find(c.body), std::string::npos) << c.what << ": " << r.error;
            continue;
        }
        // An assertion and not an expectation, since the next lines dereference the call. It also
        // ends the test, so later cases are not tried.
        ASSERT_TRUE(r.call) << c.what << ": " << r.error;
        EXPECT_EQ(r.call->method, "POST") << c.what;
        EXPECT_EQ(r.call->target, c.target) << c.what;
        EXPECT_EQ(r.call->body, c.body) << c.what;
    }
}

TEST(GatewayRoutes, ScopesAndWhatIsLookedUp) {
    EXPECT_EQ(route(named("set", "lights", {0, 1}), "", &state).call->scope, "operate");
    // Sending a frame to an address without a card takes the admin scope, where switching a card's
    // relay or stopping every port takes operate.
    EXPECT_EQ(route(addressed("send", {9, 1, 2}), "bench", &state).call->scope, "admin");
    EXPECT_EQ(route(addressed("estop"), "", &state).call->scope, "operate");
    // A card by name and the stop of a port by name need no state.
    EXPECT_FALSE(orvane::cli::needs_state(named("set", "lights", {0, 1}), ""));
    EXPECT_FALSE(orvane::cli::needs_state(addressed("estop"), "bench"));
    // The target holds the port's name, so a path must first be looked up: /dev/ttyUSB0 is bench.
    EXPECT_TRUE(orvane::cli::needs_state(addressed("estop"), "/dev/ttyUSB0"));
    EXPECT_TRUE(orvane::cli::needs_state(addressed("set", {1, 1}), ""));
    // Even with the card named, a frame goes to a port and an address, and only the state tells
    // that lights is address 1 on bench.
    EXPECT_TRUE(orvane::cli::needs_state(named("byte", "lights", {0, 1}), ""));
    // Without the state (--dry-run) the card to look up is shown.
    EXPECT_EQ(route(addressed("set", {1, 3}), "", nullptr).call->target, "/api/v1/cards/{card at address 1}/relays/3");
}

// The relay's name travels beside the values, whose relay place stays 0. An empty card means that
// the first value, the address, picks the card.
Request by_relay_name(const char* command, const char* card, const char* relay, Values values = {}) {
    return {orvane::commands::find(command), values, card, relay};
}

TEST(GatewayRoutes, RelayNamesGoToTheGateway) {
    // A slash left as it is would split the relay's name into two path segments, so "front
    // door/left" must become front%20door%2Fleft. At address 9 there is no card, and a named relay
    // is refused where a numbered one would go out as a frame.
    const Case cases[] = {
        {"a named relay of a named card", by_relay_name("set", "lights", "porch"), "", "/api/v1/cards/lights/relays/porch",
         R"({"state":"on"})"},
        {"a name that needs escaping in a path", by_relay_name("clear", "lights", "front door/left"), "",
         "/api/v1/cards/lights/relays/front%20door%2Fleft", R"({"state":"off"})"},
        {"the card at an address", by_relay_name("pulse", "", "bell", {2, 0, 300}), "", "/api/v1/cards/pumps/relays/bell",
         R"({"pulse_ms":300})"},
        {"no card at the address to know the name", by_relay_name("set", "", "porch", {9, 0}), "bench", "",
         "relay 'porch' is a name, and no card of the gateway has address 9 on port bench to know it"},
    };
    for (const Case& c : cases) {
        const orvane::cli::Routed r = route(c.request, c.port, &state);
        if (std::string(c.target).empty()) {
            EXPECT_FALSE(r.call) << c.what;
            EXPECT_NE(r.error.find(c.body), std::string::npos) << c.what << ": " << r.error;
            continue;
        }
        // The call is dereferenced below, so a case that was not routed must end the test here
        // with its error.
        ASSERT_TRUE(r.call) << c.what << ": " << r.error;
        EXPECT_EQ(r.call->target, c.target) << c.what;
        EXPECT_EQ(r.call->body, c.body) << c.what;
    }
    // A named card's relay needs no state.
    EXPECT_FALSE(orvane::cli::needs_state(by_relay_name("set", "lights", "porch"), ""));
}

TEST(GatewayRoutes, RearmAndTheLatchedPortOfACall) {
    using orvane::cli::port_of_call;
    using orvane::cli::rearm_call;
    // A name and a path lead to the same form of target, always with the port's name in it:
    // /dev/ttyUSB0 becomes bench.
    EXPECT_EQ(rearm_call("shop", &state).call->target, "/api/v1/ports/shop/rearm");
    EXPECT_EQ(rearm_call("/dev/ttyUSB0", &state).call->target, "/api/v1/ports/bench/rearm");
    EXPECT_EQ(rearm_call("shop", &state).call->scope, "operate");
    EXPECT_EQ(rearm_call("attic", &state).error, "the gateway has no port 'attic'; its ports are bench, shop");
    // Without a state the path cannot be turned into a name, so the target shows in braces what
    // would be looked up.
    EXPECT_EQ(rearm_call("/dev/ttyUSB0", nullptr).call->target, "/api/v1/ports/{port /dev/ttyUSB0}/rearm");

    // Only the target differs between these calls; method, body and scope are the same throughout.
    const auto call = [](const char* target) { return orvane::cli::Call{"POST", target, "", "operate"}; };
    EXPECT_EQ(port_of_call(call("/api/v1/ports/shop/estop"), nullptr), "shop");
    // The target names only a card, so the port comes from the state, where fan is on shop.
    EXPECT_EQ(port_of_call(call("/api/v1/cards/fan/relays/1"), &state), "shop");
    // An empty result means that no single port can be told: the state is absent, the card is
    // unknown, or the call stops every port.
    EXPECT_EQ(port_of_call(call("/api/v1/cards/fan/relays/1"), nullptr), "");
    EXPECT_EQ(port_of_call(call("/api/v1/cards/attic/relays/1"), &state), "");
    EXPECT_EQ(port_of_call(call("/api/v1/estop"), &state), "");
}

TEST(GatewayRoutes, ReadsTheStateAndRefusesOtherJson) {
    // The two raw strings join into one JSON text. It also has keys that the checks below don't
    // look at, such as online and relays, and they must not cause an error.
    const auto read = orvane::cli::read_state(
        R"({"name":"gw","ports":[{"name":"bench","path":"/dev/x","online":true}],)"
        R"("cards":[{"name":"lights","port":"bench","address":7,"relays":[]}]})");
    ASSERT_TRUE(read.error.empty()) << read.error;
    // The size is asserted before the first card is read, as indexing an empty list would be
    // undefined.
    ASSERT_EQ(read.state.cards.size(), 1U);
    EXPECT_EQ(read.state.cards[0].address, 7);
    EXPECT_EQ(read.state.ports[0].path, "/dev/x");
    // The port above has no latched key, and a missing one reads as false.
    EXPECT_FALSE(read.state.ports[0].latched);
    EXPECT_TRUE(orvane::cli::read_state(R"({"ports":[{"name":"a","latched":true}],"cards":[]})").state.ports[0].latched);
    // In turn: no text at all, an array in place of the object, ports of the wrong type, and a
    // page that is not JSON. Each must give an error and not pass for a gateway without ports.
    for (const char* bad : {"", "[]", "{\"ports\":1,\"cards\":[]}", "<html>"}) {
        EXPECT_FALSE(orvane::cli::read_state(bad).error.empty()) << bad;
    }
}

} // namespace
