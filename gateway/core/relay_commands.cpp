/*
 * Turns relay, stop and raw commands into requests on command table entries, and works out what a
 * request does to the cards of its port. port_effect goes by the encoded frame, not by which
 * builder made the request, so a raw frame that switches a relay is followed like a relay command.
 */
#include "core/relay_commands.hpp"

#include <card_model.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orvaned {

namespace commands = orvane::commands;

namespace {

// Requests keep a pointer to the entry, so it must outlive them.
const commands::Command& entry(std::string_view name) {
    const commands::Command* c = commands::find(name);
    if (c == nullptr) {
        std::abort();  // the table lost an entry the gateway is built on
    }
    return *c;
}

// The gateway sends every frame itself: each is read as sent.
RelayAction action_of(orvane::RelayChange change) {
    // Asked only when the effect names a relay; anything but on or off counts as toggle.
    return change == orvane::RelayChange::on ? RelayAction::on
           : change == orvane::RelayChange::off ? RelayAction::off
                                                : RelayAction::toggle;
}

}  // namespace

commands::Request relay_request(int address, RelayAction action, int relay) {
    return {&entry(commands::words_of(action).command), {address, relay, 0}};
}

std::string relay_command_text(std::string_view card, int relay, std::string_view action) {
    return "card " + std::string(card) + " relay " + std::to_string(relay) + " " + std::string(action);
}

commands::Request stop_request() { return {&entry("estop"), {}}; }

commands::Request raw_request(std::uint8_t address, std::uint8_t command, std::uint8_t parameter) {
    return {&entry("send"), {address, command, parameter}};
}

PortEffect port_effect(const commands::Request& request, std::span<const PortCard> cards) {
    const orvane::Frame f = commands::frame(request);
    const orvane::FrameEffect effect = orvane::frame_effect(f[1], f[2], f[3]);
    const orvane::Reach& reach = effect.reach;
    // Entries past count must not be matched, or cards the frame misses would change.
    const auto addresses = std::span(reach.addresses).first(reach.count);
    const auto reached = [&](const PortCard& c) {
        return reach.every_card || std::ranges::find(addresses, c.address) != addresses.end();
    };
    PortEffect out;
    for (const PortCard& c : cards) {
        if (!reached(c)) {
            continue;
        }
        // Relay 0 names no single relay: a reached card with index 5 then joins unknown, while
        // relay 2 on gives switched {5, {2, on}}.
        if (effect.relay != 0) {
            out.switched = PortEffect::Switch{c.index, {effect.relay, action_of(effect.change)}};
        } else {
            out.unknown.push_back(c.index);
        }
    }
    return out;
}

}  // namespace orvaned
