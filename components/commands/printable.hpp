// Text from outside (a port name, an argument) made safe to show on a
// terminal or in a log line.
#ifndef ORVANE_COMPONENTS_COMMANDS_PRINTABLE_HPP
#define ORVANE_COMPONENTS_COMMANDS_PRINTABLE_HPP

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::commands {

// `text` with every byte outside printable ASCII written as \xNN, so that
// escape sequences cannot act on a terminal. Printable text, and so what
// this returns, comes back unchanged. Text longer than `limit` bytes is cut
// there and "..." added.
std::string printable(std::string_view text, std::size_t limit = std::string_view::npos);

// printable() in single quotes: 'text'.
std::string in_quotes(std::string_view text, std::size_t limit = std::string_view::npos);

} // namespace orvane::commands

#endif
