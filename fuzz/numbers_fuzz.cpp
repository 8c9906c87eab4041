// Number parsing against any text: an accepted number lies in its range
// and reads back the same when written out again.
#include "numbers.hpp"

#include <cstdlib>
#include <string>

using orvane::cli::Kind;
using orvane::cli::parse_argument;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const Kind kind : {Kind::address, Kind::command, Kind::value, Kind::relay, Kind::channel}) {
        const auto parsed = parse_argument(kind, text);
        if (!parsed.ok()) {
            continue;
        }
        const bool numbered = kind == Kind::relay || kind == Kind::channel;
        const int low = numbered ? 1 : 0;
        const int high = numbered ? 8 : 255;
        if (parsed.value < low || parsed.value > high) {
            std::abort();
        }
        const auto again = parse_argument(kind, std::to_string(parsed.value));
        if (!again.ok() || again.value != parsed.value) {
            std::abort();
        }
    }
    return 0;
}
