/*
 * Tests names against a fixed ASCII set and a length limit, and words that rule for messages.
 */
#include "names.hpp"

#include <algorithm>

namespace orvane::commands {

bool is_name(std::string_view text) noexcept {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    };
    // The empty test is needed because all_of holds for empty text.
    return !text.empty() && text.size() <= longest_name && std::all_of(text.begin(), text.end(), allowed);
}

std::string name_rule() {
    return "names are 1 to " + std::to_string(longest_name) + " letters, digits, '-', '_' or '.'";
}

} // namespace orvane::commands
