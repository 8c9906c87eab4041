// The words for switching a relay, one row per action: the HTTP API's and
// the page's (lower case), the MQTT payloads Home Assistant sends (upper
// case), and the command of the table that does it. Each side takes its
// own words exactly as written here, in no other case.
#ifndef ORVANE_COMPONENTS_COMMANDS_RELAY_WORDS_HPP
#define ORVANE_COMPONENTS_COMMANDS_RELAY_WORDS_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::commands {

enum class RelayAction : std::uint8_t { on, off, toggle };

struct RelayWords {
    RelayAction action;
    std::string_view word;     // HTTP API: {"state": "on"}
    std::string_view payload;  // MQTT .../set
    std::string_view command;  // the command table's name
};

inline constexpr RelayWords relay_words[] = {
    {RelayAction::on, "on", "ON", "set"},
    {RelayAction::off, "off", "OFF", "clear"},
    {RelayAction::toggle, "toggle", "TOGGLE", "toggle"},
};

[[nodiscard]] const RelayWords& words_of(RelayAction action) noexcept;

// The action a word, a payload or a command names, or nothing.
[[nodiscard]] std::optional<RelayAction> action_from_word(std::string_view word) noexcept;
[[nodiscard]] std::optional<RelayAction> action_from_payload(std::string_view payload) noexcept;
[[nodiscard]] std::optional<RelayAction> action_of_command(std::string_view command) noexcept;

// For messages: "ON, OFF or TOGGLE"; "on, off or toggle", or with
// `quote` around each word: "\"on\", \"off\" or \"toggle\"".
[[nodiscard]] std::string payload_choices();
[[nodiscard]] std::string word_choices(std::string_view quote = "");

} // namespace orvane::commands

#endif
