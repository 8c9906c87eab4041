// What the gateway sends for each request, as commands of the command
// table, and what a frame does to the cards of a port, by the card model.
#ifndef ORVANE_GATEWAY_RELAY_COMMANDS_HPP
#define ORVANE_GATEWAY_RELAY_COMMANDS_HPP

#include <command_request.hpp>
#include <relay_words.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvaned {

using RelayAction = orvane::commands::RelayAction;

// Switching one relay (1 to 8) of the card at `address`.
[[nodiscard]] orvane::commands::Request relay_request(int address, RelayAction action, int relay);

// The emergency stop of every card on a line.
[[nodiscard]] orvane::commands::Request stop_request();

// Any frame: address, command byte and parameter byte as they are.
[[nodiscard]] orvane::commands::Request raw_request(std::uint8_t address, std::uint8_t command,
                                                   std::uint8_t parameter);

// A relay command as the audit log names it: "card lights relay 1 on",
// "card lights relay 2 pulse 500 ms".
[[nodiscard]] std::string relay_command_text(std::string_view card, int relay, std::string_view action);

// One relay switched.
struct RelayEffect {
    int relay = 0;
    RelayAction action = RelayAction::off;
};

// Changes to one card's relays, as one of several in a request.
struct CardEffects {
    int card = 0;
    std::vector<RelayEffect> changes;
};

// A card of the port a frame goes out on: where the gateway keeps it, and
// its address (no two cards of a port share one).
struct PortCard {
    std::size_t index = 0;
    int address = 0;
};

// What a frame does to the cards of its port: one relay of one card
// switched, or every relay of some cards unknown, or nothing. Cards of the
// port that the frame does not reach stay as they are.
struct PortEffect {
    struct Switch {
        std::size_t card = 0;
        RelayEffect relay;
    };
    std::optional<Switch> switched;
    std::vector<std::size_t> unknown;
};

// The card model's effect of the frame of `request` on `cards`, the cards
// of the port it goes out on.
[[nodiscard]] PortEffect port_effect(const orvane::commands::Request& request, std::span<const PortCard> cards);

}  // namespace orvaned

#endif
