// What the gateway sends for each request, as commands of the command
// table, and what it can tell of a command's effect on the relays.
#ifndef ORVANE_GATEWAY_RELAY_COMMANDS_HPP
#define ORVANE_GATEWAY_RELAY_COMMANDS_HPP

#include <command_request.hpp>
#include <relay_words.hpp>

#include <cstdint>
#include <optional>

namespace orvaned {

using RelayAction = orvane::commands::RelayAction;

// Switching one relay (1 to 8) of the card at `address`.
[[nodiscard]] orvane::commands::Request relay_request(int address, RelayAction action, int relay);

// The emergency stop of every card on a line.
[[nodiscard]] orvane::commands::Request stop_request();

// Any frame: address, command byte and parameter byte as they are.
[[nodiscard]] orvane::commands::Request raw_request(std::uint8_t address, std::uint8_t command,
                                                   std::uint8_t parameter);

// A command whose effect the gateway knows: one relay switched.
struct RelayEffect {
    int relay = 0;
    RelayAction action = RelayAction::off;
};

// What the frame of `request` does: the relay it switches when it is a
// set, clear or toggle of a relay; nothing otherwise (its effect on the
// relays is then not known, unless it leaves them alone).
[[nodiscard]] std::optional<RelayEffect> relay_effect(const orvane::commands::Request& request);

// Frames that change no relay (showing the address).
[[nodiscard]] bool leaves_relays_alone(const orvane::commands::Request& request);

}  // namespace orvaned

#endif
