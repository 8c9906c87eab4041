// Pieces of text joined into one string, with one allocation.
#ifndef ORVANE_GATEWAY_CONCAT_HPP
#define ORVANE_GATEWAY_CONCAT_HPP

#include <cstddef>
#include <initializer_list>
#include <numeric>
#include <string>
#include <string_view>

namespace orvaned {

// concat({"port ", name, " is offline"}).
[[nodiscard]] inline std::string concat(std::initializer_list<std::string_view> parts) {
    std::string out;
    out.reserve(std::accumulate(parts.begin(), parts.end(), std::size_t{0},
                                [](std::size_t size, std::string_view part) { return size + part.size(); }));
    for (const std::string_view part : parts) {
        out += part;
    }
    return out;
}

}  // namespace orvaned

#endif
