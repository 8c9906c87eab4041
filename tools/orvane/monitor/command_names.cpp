#include "command_names.hpp"

#include <orvane.hpp>

#include <cstdio>

namespace orvane::cli {

std::optional<char> command_letter(std::uint8_t command) noexcept {
    if ((command >= 'A' && command <= 'Z') || (command >= 'a' && command <= 'z')) {
        return static_cast<char>(command);
    }
    return std::nullopt;
}

std::string command_text(std::uint8_t command) {
    if (const auto letter = command_letter(command)) {
        return std::string(1, *letter);
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", command);
    return buf;
}

const char* command_name(std::uint8_t command) noexcept {
    switch (command) {
    case cmd::set_address: return "set address";
    case cmd::send_byte: return "send byte";
    case cmd::clear_relay: return "clear relay";
    case cmd::display_address: return "display address";
    case cmd::emergency_stop: return "emergency stop";
    case cmd::force_address_reset: return "force address reset";
    case cmd::set_relay: return "set relay";
    case cmd::toggle_relay: return "toggle relay";
    default: return nullptr;
    }
}

} // namespace orvane::cli
