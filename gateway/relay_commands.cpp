/*
 * Translates between relay requests and the bytes of a line command, in both directions:
 * relay_command encodes the switching of one relay, and relay_effect reads such a command back.
 */
#include "relay_commands.hpp"

#include <orvane.hpp>

namespace orvaned {

LineCommand relay_command(int address, RelayAction action, int relay) {
    const std::uint8_t code = action == RelayAction::on    ? orvane::cmd::set_relay
                              : action == RelayAction::off ? orvane::cmd::clear_relay
                                                           : orvane::cmd::toggle_relay;
    return LineCommand{static_cast<std::uint8_t>(address), code, orvane::relay_digit(relay)};
}

LineCommand stop_command() { return LineCommand{0, orvane::cmd::emergency_stop, 0}; }

std::optional<RelayEffect> relay_effect(const LineCommand& c) {
    // Undoes relay_digit, which relies on consecutive digits: relay_digit(3) - relay_digit(0)
    // gives 3. A parameter that names no valid relay is turned away before the command byte is
    // looked at.
    const int relay = c.parameter - orvane::relay_digit(0);
    if (!orvane::valid_relay(relay)) {
        return std::nullopt;
    }
    switch (c.command) {
    case orvane::cmd::set_relay:
        return RelayEffect{relay, RelayAction::on};
    case orvane::cmd::clear_relay:
        return RelayEffect{relay, RelayAction::off};
    case orvane::cmd::toggle_relay:
        return RelayEffect{relay, RelayAction::toggle};
    default:
        return std::nullopt;
    }
}

bool leaves_relays_alone(const LineCommand& c) { return c.command == orvane::cmd::display_address; }

}  // namespace orvaned
