// Argument parsing against any text: an accepted number lies in its
// kind's range and reads back the same when written out again.
#include "command_argument.hpp"

#include <cstdlib>
#include <string>

using orvane::commands::parse_argument;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto kind : orvane::commands::all_kinds) {
        const auto parsed = parse_argument(kind, text);
        if (!parsed.ok()) {
            continue;
        }
        const auto range = orvane::commands::range_of(kind);
        if (parsed.value < range.min || parsed.value > range.max) {
            std::abort();
        }
        const auto again = parse_argument(kind, std::to_string(parsed.value));
        if (!again.ok() || again.value != parsed.value) {
            std::abort();
        }
    }
    return 0;
}
