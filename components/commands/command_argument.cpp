/*
 * Reads one argument from text and words the allowed ranges for messages. parse_argument tries a
 * single command letter, refuses a sign, picks the base, gathers the digits and checks the range
 * last. Each failure returns at once with a text ending in allowed(kind), so errors and help state
 * the same limits.
 */
#include "command_argument.hpp"

#include "printable.hpp"

#include <cstdint>

namespace orvane::commands {
namespace {

int digit_value(char c, int base) noexcept {
    // 16 is past both bases, so a character that is no digit ends as -1; 'a' becomes 10, a digit
    // in hex but -1 in decimal.
    int d = 16;
    if (c >= '0' && c <= '9') {
        d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
    }
    return d < base ? d : -1;
}

bool is_letter(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Shows the argument in a message; very long input would only bury it.
std::string quoted(std::string_view text) {
    return in_quotes(text, 32);
}

const char* noun(Kind kind) noexcept {
    switch (kind) {
    case Kind::address: return "an address";
    case Kind::command: return "a command";
    case Kind::value: return "a value";
    case Kind::relay: return "a relay";
    case Kind::channel: return "a channel";
    case Kind::milliseconds: return "a wait in milliseconds";
    case Kind::duration: return "a pulse in milliseconds";
    }
    return "a number";
}

} // namespace

std::string range_text(Kind kind) {
    const Range r = range_of(kind);
    std::string text = std::to_string(r.min) + " to " + std::to_string(r.max);
    if (kind == Kind::command) {
        text += " or one letter, such as S";
    }
    return text;
}

std::string allowed(Kind kind) {
    return std::string(noun(kind)) + " is " + range_text(kind);
}

Parsed parse_argument(Kind kind, std::string_view text) {
    Parsed out;
    if (kind == Kind::command && text.size() == 1 && is_letter(text[0])) {
        out.value = static_cast<unsigned char>(text[0]);
        return out;
    }
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        out.error = quoted(text) + " has a sign: numbers here have none; " + allowed(kind);
        return out;
    }
    std::string_view digits = text;
    int base = 10;
    // Something must follow the prefix: "0x" alone stays decimal and fails at the x.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    // Saturates: anything past this is out of every range anyway.
    const std::uint64_t cap = 1u << 30;
    std::uint64_t value = 0;
    // Empty text runs no loop below and has to fail here, or it would read as 0.
    bool is_number = !digits.empty();
    for (const char c : digits) {
        const int d = digit_value(c, base);
        if (d < 0) {
            is_number = false;
            break;
        }
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        // Capping after each digit keeps the next step below 2^35, so no length of input overflows
        // 64 bits, and the result fits the casts to int below.
        if (value > cap) {
            value = cap;
        }
    }
    if (!is_number) {
        out.error = quoted(text) + " is not a number (decimal or 0x hex); " + allowed(kind);
        return out;
    }
    if (!in_range(kind, static_cast<int>(value))) {
        out.error = quoted(text) + " is out of range: " + allowed(kind);
        return out;
    }
    out.value = static_cast<int>(value);
    return out;
}

} // namespace orvane::commands
