// Reading the numbers of the command line. Pure functions: no I/O, no
// globals, so that any string can be thrown at them.
#ifndef ORVANE_TOOLS_NUMBERS_HPP
#define ORVANE_TOOLS_NUMBERS_HPP

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::cli {

// What an argument stands for; each kind has its own range.
enum class Kind { address, command, value, relay, channel };

struct Parsed {
    int value = 0;
    std::string error; // empty when `value` holds the argument

    [[nodiscard]] bool ok() const noexcept { return error.empty(); }
};

// Reads `text` as decimal or 0x hex (a leading zero does not make it
// octal) and checks it against the range of `kind`. A command byte may also
// be one letter, standing for its ASCII code ("S" is 0x53, "s" is 0x73).
// Nothing is cut to 8 bits: 256 is an error, not 0. On error, `error` says
// what was wrong and what is allowed, without naming the argument.
Parsed parse_argument(Kind kind, std::string_view text);

// "a relay is 1 to 8", "an address is 0 to 255", ...
const char* allowed(Kind kind) noexcept;

} // namespace orvane::cli

#endif
