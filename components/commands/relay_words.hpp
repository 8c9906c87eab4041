// The words for switching a relay, one row per action: the word the HTTP
// API and the page write ("on"), the MQTT payload Home Assistant sends and
// the gateway publishes ("ON"), more MQTT payloads that dashboards send
// (Node-RED's "true" and "1"), and the command of the table that does it.
// Words and payloads are read in any case; commands only as written.
#ifndef ORVANE_COMPONENTS_COMMANDS_RELAY_WORDS_HPP
#define ORVANE_COMPONENTS_COMMANDS_RELAY_WORDS_HPP

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::commands {

enum class RelayAction : std::uint8_t { on, off, toggle };

struct RelayWords {
    RelayAction action;
    std::string_view word;     // HTTP API: {"state": "on"}
    std::string_view payload;  // MQTT .../set, and the state published
    std::array<std::string_view, 2> also;  // MQTT .../set too ("" when none)
    std::string_view command;  // the command table's name
};

inline constexpr RelayWords relay_words[] = {
    {RelayAction::on, "on", "ON", {"true", "1"}, "set"},
    {RelayAction::off, "off", "OFF", {"false", "0"}, "clear"},
    {RelayAction::toggle, "toggle", "TOGGLE", {"", ""}, "toggle"},
};

[[nodiscard]] const RelayWords& words_of(RelayAction action) noexcept;

// The action a word (HTTP), a payload (MQTT: the payloads and the other
// MQTT words) or a command names, or nothing.
[[nodiscard]] std::optional<RelayAction> action_from_word(std::string_view word) noexcept;
[[nodiscard]] std::optional<RelayAction> action_from_payload(std::string_view payload) noexcept;
[[nodiscard]] std::optional<RelayAction> action_of_command(std::string_view command) noexcept;

// For messages: "ON, OFF or TOGGLE (any case); true or 1 for ON, false or
// 0 for OFF";
// "on, off or toggle", or with `quote` around each word:
// "\"on\", \"off\" or \"toggle\"".
[[nodiscard]] std::string payload_choices();
[[nodiscard]] std::string word_choices(std::string_view quote = "");

} // namespace orvane::commands

#endif
