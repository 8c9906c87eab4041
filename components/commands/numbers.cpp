/*
 * Parses a bounded decimal integer, reporting failure as an empty optional.
 */
#include "numbers.hpp"

#include <charconv>
#include <system_error>

namespace orvane::commands {

std::optional<std::int64_t> whole_number(std::string_view text, std::int64_t lo, std::int64_t hi) noexcept {
    std::int64_t v = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, v);
    // `stop != end` refuses a tail, as in "12x"; `ec` covers 64-bit overflow.
    if (text.empty() || ec != std::errc{} || stop != end || v < lo || v > hi) {
        return std::nullopt;
    }
    return v;
}

} // namespace orvane::commands
