/*
 * Gives a command byte its printed forms: a letter where one serves, otherwise hex, and its
 * operation from the command table, empty for an unknown code.
 */
#include "command_names.hpp"

#include "command_argument.hpp"
#include "command_table.hpp"

#include <cstdio>
#include <string_view>

namespace orvane::cli {

std::optional<char> command_letter(std::uint8_t command) {
    if (command < 0x21 || command > 0x7E) {
        return std::nullopt;
    }
    const char letter = static_cast<char>(command);
    // A letter is used only if the argument parser reads it back as the same code; otherwise
    // command_text falls back to hex, as 0x0D does.
    const commands::Parsed back = commands::parse_argument(commands::Kind::command, std::string_view(&letter, 1));
    return back.ok() && back.value == command ? std::optional<char>(letter) : std::nullopt;
}

std::string command_text(std::uint8_t command) {
    if (const auto letter = command_letter(command)) {
        return std::string(1, *letter);
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", command);
    return buf;
}

std::string_view command_name(std::uint8_t command) noexcept {
    const commands::Command* c = commands::find_code(command);
    return c != nullptr ? c->operation : std::string_view();
}

} // namespace orvane::cli
