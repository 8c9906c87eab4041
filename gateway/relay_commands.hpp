// What the gateway sends for a relay request, and what it can tell of a
// command's effect on the relays. The one place that knows command bytes.
#ifndef ORVANE_GATEWAY_RELAY_COMMANDS_HPP
#define ORVANE_GATEWAY_RELAY_COMMANDS_HPP

#include "port_line.hpp"

#include <optional>

namespace orvaned {

enum class RelayAction { on, off, toggle };

// The command for switching one relay (1 to 8) of the card at `address`.
[[nodiscard]] LineCommand relay_command(int address, RelayAction action, int relay);

// The command for an emergency stop of every card on a line.
[[nodiscard]] LineCommand stop_command();

// A command whose effect the gateway knows: one relay switched.
struct RelayEffect {
    int relay = 0;
    RelayAction action = RelayAction::off;
};

// For a raw command: the relay it switches when it is a set, clear or
// toggle of a relay; nothing otherwise (its effect is then unknown).
[[nodiscard]] std::optional<RelayEffect> relay_effect(const LineCommand& c);

// Commands that show the address and change no relay.
[[nodiscard]] bool leaves_relays_alone(const LineCommand& c);

}  // namespace orvaned

#endif
