// How the monitor shows a command byte, from the command table and the
// tool's reading of arguments. One rule for the text and the JSON: a byte
// shows as a letter where the tool reads that letter back as the same byte
// (A to Z, a to z); any other byte as its code ("0x20" in the text, null in
// the JSON, where "code" carries the number).
#ifndef ORVANE_TOOLS_MONITOR_COMMAND_NAMES_HPP
#define ORVANE_TOOLS_MONITOR_COMMAND_NAMES_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::cli {

// The letter of a command byte, or none.
std::optional<char> command_letter(std::uint8_t command);

// "S", or "0x99" for a byte without a letter.
std::string command_text(std::uint8_t command);

// The name of the operation a command byte stands for ("set relay"), or ""
// for a byte that is no command of the card.
std::string_view command_name(std::uint8_t command) noexcept;

} // namespace orvane::cli

#endif
