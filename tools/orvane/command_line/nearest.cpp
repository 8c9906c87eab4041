/*
 * Suggests a known word for a mistyped one, trying a unique prefix first and the smallest edit
 * distance after that.
 */
#include "nearest.hpp"

#include <algorithm>
#include <vector>

namespace orvane::cli {
namespace {

// Edits from a to b, a swap of neighbours counting as one (optimal string
// alignment distance).
std::size_t distance(std::string_view a, std::string_view b) {
    const std::size_t w = b.size() + 1;
    // Cell (i, j) holds the edits from the first i letters of a to the first j of b, in one flat
    // array of rows w wide.
    std::vector<std::size_t> d((a.size() + 1) * w);
    auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * w + j]; };
    for (std::size_t i = 0; i <= a.size(); ++i) {
        at(i, 0) = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        at(0, j) = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + change});
            // The last two letters are crossed, so a swap is tried as one edit: "sned" to "send"
            // costs 1, not 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
            }
        }
    }
    return at(a.size(), b.size());
}

} // namespace

std::string nearest(std::string_view word, std::span<const std::string> candidates) {
    if (word.empty()) {
        return "";
    }
    const std::string* prefixed = nullptr;
    std::size_t starting = 0;
    for (const std::string& c : candidates) {
        if (c.size() > word.size() && c.compare(0, word.size(), word) == 0) {
            prefixed = &c;
            ++starting;
        }
    }
    // Two prefixes or a single typed letter are too vague, so these go on to the distance.
    if (starting == 1 && word.size() >= 2) {
        return *prefixed;
    }
    const std::string* best = nullptr;
    std::size_t best_distance = 0;
    for (const std::string& c : candidates) {
        const std::size_t d = distance(word, c);
        // The limit grows with the candidate: one edit for "ports", three for "schedules". On a
        // tie the earlier candidate stays.
        if (d <= std::max<std::size_t>(1, c.size() / 3) && (best == nullptr || d < best_distance)) {
            best = &c;
            best_distance = d;
        }
    }
    return best ? *best : "";
}

} // namespace orvane::cli
