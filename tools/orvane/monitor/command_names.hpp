// How the monitor shows a command byte. One rule for the text and the JSON:
// a byte that the tool accepts as a letter (A to Z, a to z) shows as that
// letter; any other byte as its code ("0x20" in the text, null in the JSON,
// where "code" carries the number).
#ifndef ORVANE_TOOLS_MONITOR_COMMAND_NAMES_HPP
#define ORVANE_TOOLS_MONITOR_COMMAND_NAMES_HPP

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::cli {

// The letter of a command byte, or none.
std::optional<char> command_letter(std::uint8_t command) noexcept;

// "S", or "0x99" for a byte without a letter.
std::string command_text(std::uint8_t command);

// The name of the operation a command byte stands for ("set relay"), or
// nullptr for a byte that is no command of the card.
const char* command_name(std::uint8_t command) noexcept;

} // namespace orvane::cli

#endif
