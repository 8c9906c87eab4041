// The names of a gateway's ports and cards. They go into URL paths and MQTT
// topic levels as they are, so they hold nothing that either would read
// as structure or need escaping.
#ifndef ORVANE_COMPONENTS_COMMANDS_NAMES_HPP
#define ORVANE_COMPONENTS_COMMANDS_NAMES_HPP

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::commands {

inline constexpr std::size_t longest_name = 64;

// 1 to `longest_name` ASCII letters, digits, '-', '_' or '.'.
[[nodiscard]] bool is_name(std::string_view text) noexcept;

// The same for messages: "names are 1 to 64 letters, digits, '-', '_' or '.'".
[[nodiscard]] std::string name_rule();

} // namespace orvane::commands

#endif
