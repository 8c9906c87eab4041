#include "numbers.hpp"

#include <cstdint>

namespace orvane::cli {
namespace {

struct Range {
    int min;
    int max;
};

Range range_of(Kind kind) noexcept {
    switch (kind) {
    case Kind::relay:
    case Kind::channel: return {1, 8};
    default: return {0, 255};
    }
}

int digit_value(char c, int base) noexcept {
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

// Shows the argument in a message; control characters and very long input
// would only garble it.
std::string quoted(std::string_view text) {
    std::string out = "'";
    const std::size_t limit = 32;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    if (text.size() > limit) {
        out += "...";
    }
    return out + "'";
}

} // namespace

const char* allowed(Kind kind) noexcept {
    switch (kind) {
    case Kind::address: return "an address is 0 to 255";
    case Kind::command: return "a command is 0 to 255 or one letter, such as S";
    case Kind::value: return "a value is 0 to 255";
    case Kind::relay: return "a relay is 1 to 8";
    case Kind::channel: return "a channel is 1 to 8";
    }
    return "";
}

Parsed parse_argument(Kind kind, std::string_view text) {
    Parsed out;
    if (kind == Kind::command && text.size() == 1) {
        const char c = text[0];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            out.value = static_cast<unsigned char>(c);
            return out;
        }
    }
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && digits[0] == '-') {
        negative = true;
        digits.remove_prefix(1);
    }
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    // Saturates: anything past this is out of every range anyway.
    const std::uint64_t cap = 1u << 20;
    std::uint64_t value = 0;
    bool is_number = !digits.empty();
    for (const char c : digits) {
        const int d = digit_value(c, base);
        if (d < 0) {
            is_number = false;
            break;
        }
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (value > cap) {
            value = cap;
        }
    }
    if (!is_number) {
        out.error = quoted(text) + " is not a number (decimal or 0x hex); " + allowed(kind);
        return out;
    }
    const Range r = range_of(kind);
    if ((negative && value != 0) || value < static_cast<std::uint64_t>(r.min) ||
        value > static_cast<std::uint64_t>(r.max)) {
        out.error = quoted(text) + " is out of range: " + allowed(kind);
        return out;
    }
    out.value = static_cast<int>(value);
    return out;
}

} // namespace orvane::cli
