// Whole numbers written in text where a program, not a person, writes
// them: the gateway's URLs, query strings, MQTT topics and payloads, and
// its configuration's table keys. Decimal, the whole text, within bounds.
#ifndef ORVANE_COMPONENTS_COMMANDS_NUMBERS_HPP
#define ORVANE_COMPONENTS_COMMANDS_NUMBERS_HPP

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::commands {

// `text` as a number in [lo, hi], or nothing: not a number, something after
// it, or out of bounds. A leading '-' is part of a number (as std::from_chars
// reads it); '+', spaces and hex are not.
[[nodiscard]] std::optional<std::int64_t> whole_number(std::string_view text, std::int64_t lo,
                                                       std::int64_t hi) noexcept;

} // namespace orvane::commands

#endif
