/*
 * Escapes and shortens text byte by byte for display.
 */
#include "printable.hpp"

namespace orvane::commands {

std::string printable(std::string_view text, std::size_t limit) {
    static constexpr char digits[] = "0123456789ABCDEF";
    // The limit counts input bytes; escapes take four characters each, so the result can be
    // longer.
    const bool cut = text.size() > limit;
    if (cut) {
        text = text.substr(0, limit);
    }
    std::string out;
    out.reserve(text.size() + 3);
    for (const char ch : text) {
        // Unsigned, because a negative char would give a negative index after the shift.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    if (cut) {
        out += "...";
    }
    return out;
}

std::string in_quotes(std::string_view text, std::size_t limit) {
    std::string out(1, '\'');
    out += printable(text, limit);
    out += '\'';
    return out;
}

} // namespace orvane::commands
